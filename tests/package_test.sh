#!/usr/bin/env bash
# Builds the Debian packages for one release and architecture
# (scripts/package.sh, in a clean root of that release) and checks them as a
# Debian user meets them:
#   1. the control data (section, the release's version, that release's
#      libraries in Depends, conffiles, strict modes; libquirel-dev's
#      Depends and Multi-Arch, and that what it shares with its other
#      architectures' packages is the same bytes), the changelog (this
#      version, the release's name) and lintian of that release (no errors,
#      no warnings, the root-only configuration overridden); for armhf, that
#      the package refuses an ARMv6 CPU;
#   2. in a clean root of that release and architecture
#      (scripts/debian_root.sh) under chroot, arm64 under qemu-user:
#      `apt-get install ./korvu_*.deb ./libquirel-dev_*.deb` pulls every
#      dependency, the files and their modes are in place, the unit is
#      enabled, `korvu -h` works, the template configuration makes korvu end
#      at once with status 0; on amd64 also: the packages are first installed
#      as versioned before (0.1.0, or 0.1.0+deb13 on trixie: built from this
#      tree with scripts/package.sh --version), and the upgrade to these keeps
#      what the administrator wrote, `man -l` renders the manual without
#      warnings, and a consumer of quirel builds against libquirel-dev there,
#      with CMake and with pkg-config, and runs;
#   3. the installed binary runs one update cycle against the stand-ins in a
#      private network namespace, as an unprivileged user without
#      capabilities, with its configuration in a directory only that user can
#      read and the root file system read-only: the record is set;
#   4. a purge leaves nothing of the package behind.
# armhf stops after 1: its packages are built and checked, not installed;
# so does any architecture with the mode "check".
# Needs root and the Debian mirror of this machine's apt sources; arm64 needs
# qemu-user-static and binfmt-support.
#
# Usage: package_test.sh SOURCE_DIR BUILD_DIR PYTHON [RELEASE [ARCH [install|check]]]
#   (bookworm amd64 install by default; the packages are built in
#   BUILD_DIR/deb-RELEASE-ARCH)
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$2
python=$3
release=${4:-bookworm}
arch=${5:-amd64}
test_mode=${6:-install}
source "$source_dir/scripts/debian_root.sh"
check_choice release "$release" "${korvu_releases[@]}"
check_choice architecture "$arch" "${korvu_arches[@]}"
check_choice mode "$test_mode" install check
# What the packages must depend on, from the release's own libraries
# (extended regular expressions: Debian 13's RE2 package also names the
# Abseil it was built with), where the release's systemd keeps units, the
# release's number in the packages' version, and the version that the
# release's packages had before, which they upgrade.
case $release in
  bookworm)
    libraries=(libc6 libcurl4 libre2-9) unit_dir=/lib/systemd/system number=12
    previous=0.1.0
    ;;
  trixie)
    libraries=(libc6 libcurl4t64 'libre2-11(-absl[0-9]+)?')
    unit_dir=/usr/lib/systemd/system number=13 previous=0.1.0+deb13
    ;;
esac
upstream=$(sed -n 's/^project(korvu VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
version=$upstream-1~deb${number}u1
# What does not depend on the architecture (the manual as man renders it, an
# upgrade keeping the administrator's configuration, building a consumer of
# quirel) is checked natively; under emulation each program start costs a
# second, and man-db's triggers and a compiler start hundreds.
native=yes
[ "$arch" = "$(dpkg --print-architecture)" ] || native=
work=$(mktemp -d /var/tmp/korvu-package-XXXXXX)
cleanup() {
  # Mounts live in namespaces that end with their processes; this is in case
  # one was left in ours.
  awk -v w="$work" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/packaging_lib.sh"

package_build=$build_dir/deb-$release-$arch
if [ "$test_mode" = install ] && [ -n "$native" ]; then
  # The packages as they were versioned before, from this tree: the install
  # below upgrades from them. Built first, so that the build directory ends
  # with the packages under test (and their lintian report).
  echo "== build ($release, $arch) as version $previous"
  KORVU_PACKAGE_BUILD_DIR=$package_build bash "$source_dir/scripts/package.sh" "$work/old" \
    --release "$release" --arch "$arch" --version "$previous" >"$work/package-old.log" 2>&1 || {
    cat "$work/package-old.log" >&2
    exit 1
  }
fi
echo "== build ($release, $arch)"
KORVU_PACKAGE_BUILD_DIR=$package_build bash "$source_dir/scripts/package.sh" "$work/pkg" \
  --release "$release" --arch "$arch" >"$work/package.log" 2>&1 || {
  cat "$work/package.log" >&2
  exit 1
}
deb=$(echo "$work"/pkg/korvu_*_"$arch".deb)
dev=$(echo "$work"/pkg/libquirel-dev_*_"$arch".deb)
[ -f "$deb" ] && [ -f "$dev" ] || {
  echo "package_test: no packages: $(ls "$work/pkg")" >&2
  exit 1
}

echo "== control data"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Package)" = korvu ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(dpkg-deb -f "$dev" Architecture)" = "$arch" ] || fail "libquirel-dev's Architecture: $(dpkg-deb -f "$dev" Architecture)"
for package in "$deb" "$dev"; do
  [ "$(dpkg-deb -f "$package" Version)" = "$version" ] ||
    fail "$(basename "$package"): Version $(dpkg-deb -f "$package" Version), not $version"
done
dpkg --compare-versions "$version" gt "$previous" || fail "$version does not sort above $previous"
for dep in ca-certificates "${libraries[@]}"; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$(field Depends)" || fail "Depends lacks $dep: $(field Depends)"
done
# korvu speaks the service manager's protocol itself: libsystemd, and what
# it pulls in, stay out of the daemon's memory.
! grep -q 'libsystemd' <<<"$(field Depends)" || fail "Depends names libsystemd: $(field Depends)"
[ -n "$(field Homepage)" ] || fail "no Homepage"
grep -q '<.*@.*>' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
[ "$(field Description | wc -l)" -ge 5 ] || fail "a short Description: $(field Description)"
dpkg-deb --ctrl-tarfile "$deb" | tar -tv >"$work/control.txt"
# Each row: control file, its mode as tar shows it.
for row in "conffiles -rw-r--r--" "control -rw-r--r--" "md5sums -rw-r--r--" \
  "postinst -rwxr-xr-x" "prerm -rwxr-xr-x" "postrm -rwxr-xr-x"; do
  read -r name mode <<<"$row"
  grep -Eq "^$mode root/root .* \./$name\$" "$work/control.txt" || fail "control file $name is not $mode root/root"
done
[ "$(dpkg-deb --info "$deb" conffiles)" = /etc/korvu/korvu.ini ] || fail "conffiles: $(dpkg-deb --info "$deb" conffiles)"
dpkg-deb -c "$deb" >"$work/data.txt"
grep -Eq '^-rw------- root/root .* \./etc/korvu/korvu\.ini$' "$work/data.txt" ||
  fail "etc/korvu/korvu.ini is not -rw------- root/root: $(grep korvu.ini "$work/data.txt")"

# quirel's library and its CMake and pkg-config files are in the multiarch
# directory, where a cross build finds them.
dpkg-deb -c "$dev" >"$work/dev-data.txt"
for file in libquirel.a pkgconfig/quirel.pc cmake/quirel/quirel-config.cmake; do
  grep -Eq " \./usr/lib/$(triplet "$arch")/$file\$" "$work/dev-data.txt" ||
    fail "libquirel-dev lacks /usr/lib/$(triplet "$arch")/$file"
done
# Its CMake package runs pkg-config, and the library needs RE2.
for dep in libre2-dev pkgconf; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$(dpkg-deb -f "$dev" Depends)" ||
    fail "libquirel-dev's Depends lacks $dep: $(dpkg-deb -f "$dev" Depends)"
done
# Multi-Arch: same, so its packages for several architectures install side
# by side: every file outside the architecture's library directory must then
# be the same bytes in each, which holds for the headers as in the source and
# the documentation.
[ "$(dpkg-deb -f "$dev" Multi-Arch)" = same ] || fail "libquirel-dev's Multi-Arch: $(dpkg-deb -f "$dev" Multi-Arch)"
dpkg-deb -x "$dev" "$work/dev"
while read -r path; do
  case $path in
    usr/lib/"$(triplet "$arch")"/*) ;;
    usr/include/quirel/*) cmp -s "$work/dev/$path" "$source_dir/quirel/${path#usr/include/quirel/}" ||
      fail "libquirel-dev's /$path is not the source's" ;;
    usr/share/doc/libquirel-dev/copyright | usr/share/doc/libquirel-dev/changelog.Debian.gz) ;;
    *) fail "libquirel-dev ships /$path, outside /usr/lib/$(triplet "$arch"), which may differ between architectures" ;;
  esac
done < <(cd "$work/dev" && find . -type f -printf '%P\n')

echo "== changelog"
# Each package's changelog starts with its own version and release, and
# parses without a warning (dates, the trailer line).
for package in "$deb" "$dev"; do
  name=$(dpkg-deb -f "$package" Package)
  dpkg-deb --fsys-tarfile "$package" | tar -xO "./usr/share/doc/$name/changelog.Debian.gz" | gzip -dc \
    >"$work/changelog-$name" || fail "$name has no /usr/share/doc/$name/changelog.Debian.gz"
  for row in "Version $version" "Distribution $release"; do
    read -r key want <<<"$row"
    got=$(dpkg-parsechangelog -l "$work/changelog-$name" -S "$key" 2>"$work/changelog.err") || true
    [ "$got" = "$want" ] || fail "$name's changelog: $key $got, not $want"
    [ -s "$work/changelog.err" ] && fail "$name's changelog: $(cat "$work/changelog.err")"
  done
done

echo "== lintian ($release)"
# scripts/package.sh ran the release's lintian in the root it built in.
lintian=$package_build/lintian.txt
grep -v 'running with root privileges' "$lintian" || true
grep -q '^E: ' "$lintian" && fail "lintian reports errors"
grep -q '^W: ' "$lintian" && fail "lintian warns"
# The configuration holds the API token and is root's alone, on purpose: the
# package overrides that one report, which lintian shows as applied.
grep -q '^O: korvu: non-standard-file-perm 0600 != 0644 \[etc/korvu/korvu.ini\]$' "$lintian" ||
  fail "lintian does not override the root-only /etc/korvu/korvu.ini (did lintian run?)"

if [ "$arch" = armhf ]; then
  echo "== armhf: ARMv6 refused"
  dpkg-deb --ctrl-tarfile "$deb" | tar -tv | grep -Eq '^-rwxr-xr-x root/root .* \./preinst$' ||
    fail "no preinst -rwxr-xr-x root/root"
  dpkg-deb -e "$deb" "$work/control"
  # The preinst on the /proc/cpuinfo of each board, in a mount namespace of
  # its own. Each row: the model name that /proc/cpuinfo gives (a Pi Zero, a
  # Pi 3 with a 32-bit kernel, none as a 64-bit kernel gives), the status the
  # preinst must end with.
  for row in "ARMv6-compatible processor rev 7 (v6l)|1" "ARMv7 Processor rev 4 (v7l)|0" "|0"; do
    IFS='|' read -r model want <<<"$row"
    printf 'processor\t: 0\nmodel name\t: %s\nCPU architecture: 7\n' "$model" >"$work/cpuinfo"
    status=0
    unshare --mount --propagation private sh -c 'mount --bind "$1" /proc/cpuinfo && exec "$2" install' \
      preinst "$work/cpuinfo" "$work/control/preinst" >"$work/preinst.out" 2>&1 || status=$?
    [ "$status" = "$want" ] || fail "preinst on \"$model\": status $status, not $want"
    if [ "$want" = 1 ]; then
      grep -q 'ARMv6' "$work/preinst.out" && grep -q 'ARMv7' "$work/preinst.out" ||
        fail "preinst on \"$model\" does not say why: $(cat "$work/preinst.out")"
    fi
  done
  echo "armhf packages are built and checked, not installed"
  finish package_test
fi
if [ "$test_mode" = check ]; then
  echo "$release $arch packages are built and checked, not installed"
  finish package_test
fi

echo "== install in a clean $release $arch root"
need_emulation "$arch" || exit 1
base=$(root_tarball "$release" "$arch")
root=$work/root
unpack_root "$base" "$root"
cp "$deb" "$dev" "$root/tmp/"
# Mount points for the cycle below, made while the root is still writable.
touch "$root/etc/hosts"
mkdir -m 0700 "$root/var/lib/korvu-test"

# Runs a command in the root (scripts/debian_root.sh).
root_run() { in_root "$root" -- "$@"; }
root_run apt-get update -q >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  exit 1
}
deb_name=$(basename "$deb")
dev_name=$(basename "$dev")
# Natively, the first install is of the packages as versioned before, and the
# packages under test upgrade them below.
if [ -n "$native" ]; then
  mkdir "$root/tmp/old"
  cp "$work"/old/*.deb "$root/tmp/old/"
  first="./old/korvu_${previous}_$arch.deb ./old/libquirel-dev_${previous}_$arch.deb man-db"
else
  first="./$deb_name ./$dev_name"
fi
if ! root_run sh -c "cd /tmp && apt-get install -y --no-install-recommends $first" \
  </dev/null >>"$work/apt.log" 2>&1; then
  fail "apt-get install $first failed:"
  tail -n 30 "$work/apt.log" >&2
  finish package_test
fi

# The configuration as installed has no token: korvu ends at once, quietly.
status=0
root_run /usr/sbin/korvu -c /etc/korvu/korvu.ini >/dev/null 2>"$work/template.err" || status=$?
[ "$status" = 0 ] && [ ! -s "$work/template.err" ] ||
  fail "korvu with the installed configuration: status $status, stderr $(cat "$work/template.err")"

if [ -n "$native" ]; then
  # The upgrade keeps what the administrator wrote, and its mode, without
  # asking.
  printf '[common]\nid = 123456\ntoken = admin-token\n' >"$root/etc/korvu/korvu.ini"
  root_run sh -c "cd /tmp && apt-get install -y ./$deb_name ./$dev_name" </dev/null >>"$work/apt.log" 2>&1 ||
    fail "the upgrade from $previous failed: $(tail -n 20 "$work/apt.log")"
  for package in korvu libquirel-dev; do
    got=$(root_run dpkg-query -W -f='${Version}' "$package")
    [ "$got" = "$version" ] || fail "$package was not upgraded from $previous to $version: $got"
  done
  grep -q 'admin-token' "$root/etc/korvu/korvu.ini" || fail "the upgrade replaced /etc/korvu/korvu.ini"
  [ "$(stat -c '%a %U:%G' "$root/etc/korvu/korvu.ini")" = "600 root:root" ] ||
    fail "the upgrade changed the mode of /etc/korvu/korvu.ini: $(stat -c '%a %U:%G' "$root/etc/korvu/korvu.ini")"
fi

# Each row: path, mode, owner.
for row in "/usr/sbin/korvu 755 root:root" "/etc/korvu/korvu.ini 600 root:root" \
  "$unit_dir/korvu.service 644 root:root" "/usr/share/man/man8/korvu.8.gz 644 root:root" \
  "/usr/share/doc/korvu/korvu.ini.example 644 root:root" "/usr/share/doc/korvu/copyright 644 root:root" \
  "/usr/share/doc/korvu/changelog.Debian.gz 644 root:root" \
  "/usr/include/quirel/quirel.h 644 root:root" "/usr/lib/$(triplet "$arch")/libquirel.a 644 root:root" \
  "/etc/ssl/certs/ca-certificates.crt 644 root:root"; do
  read -r path mode owner <<<"$row"
  got=$(stat -c '%a %U:%G' "$root$path" 2>/dev/null || echo missing)
  [ "$got" = "$mode $owner" ] || fail "$path: $got, not $mode $owner"
done
[ -L "$root/etc/systemd/system/multi-user.target.wants/korvu.service" ] || fail "the unit is not enabled"
# The installed unit waits for korvu's READY=1 and watches its schedule.
for line in Type=notify WatchdogSec=2min; do
  grep -qx "$line" "$root$unit_dir/korvu.service" || fail "the installed unit lacks $line"
done
grep -q '/etc/korvu/korvu.ini' <<<"$(root_run dpkg-query -W -f='${Conffiles}' korvu)" ||
  fail "dpkg does not hold /etc/korvu/korvu.ini as a conffile"

status=0
root_run /usr/sbin/korvu -h >"$work/h.out" 2>"$work/h.err" || status=$?
[ "$status" = 2 ] && grep -q -- '-c' "$work/h.err" && [ "$(wc -l <"$work/h.out")" = 5 ] ||
  fail "korvu -h: status $status, stdout $(cat "$work/h.out"), stderr $(cat "$work/h.err")"

if [ -n "$native" ]; then
  root_run env MANWIDTH=80 man --warnings -l /usr/share/man/man8/korvu.8.gz >"$work/man.out" 2>"$work/man.err" ||
    fail "man -l korvu.8.gz failed"
  [ -s "$work/man.err" ] && fail "man -l warns: $(cat "$work/man.err")"
  grep -q 'korvu' "$work/man.out" || fail "man -l rendered nothing"

  echo "== a consumer of quirel built against libquirel-dev"
  # With a compiler and CMake; pkg-config, and RE2, come with libquirel-dev.
  mkdir "$root/tmp/consumer"
  cp "$source_dir/tests/consumer/CMakeLists.txt" "$source_dir/tests/consumer/main.cc" "$root/tmp/consumer/"
  write_consumer_input "$root/tmp/consumer/test.ini"
  if root_run apt-get install -y --no-install-recommends g++ cmake make </dev/null >>"$work/apt.log" 2>&1; then
    # Each row: how, the commands that build /tmp/consumer/bin.
    for row in "CMake|cd /tmp/consumer && cmake -S . -B cmake && cmake --build cmake && cp cmake/consumer bin" \
      'pkg-config|c++ -std=c++23 -o /tmp/consumer/bin /tmp/consumer/main.cc $(pkg-config --cflags --libs quirel)'; do
      IFS='|' read -r how build <<<"$row"
      rm -f "$root/tmp/consumer/bin"
      if root_run sh -c "$build" </dev/null >"$work/consumer.log" 2>&1; then
        got=$(root_run /tmp/consumer/bin /tmp/consumer/test.ini 2>&1) || true
        [ "$got" = "$consumer_output" ] || fail "the $how consumer printed: $got"
      else
        fail "the $how consumer does not build against libquirel-dev: $(tail -n 20 "$work/consumer.log")"
      fi
    done
  else
    fail "apt-get install g++ cmake make failed: $(tail -n 20 "$work/apt.log")"
  fi
fi

echo "== one cycle: unprivileged, no capabilities, read-only root"
bash "$source_dir/tests/make_ca.sh" "$work" dnsapi.cn api.ipify.org
write_scenario "$work" "$root/var/lib/korvu-test/korvu.ini"
uid=4242
chmod 0600 "$root/var/lib/korvu-test/korvu.ini"
chown -R "$uid:$uid" "$root/var/lib/korvu-test"
mkdir "$work/ro"
cat >"$work/cycle.sh" <<'SH'
set -euo pipefail
source_dir=$1 work=$2 root=$3 python=$4 uid=$5
ip link set dev lo up
printf '127.0.0.1 localhost\n127.0.0.2 dnsapi.cn\n127.0.0.3 api.ipify.org\n' >"$work/hosts"
"$python" "$source_dir/tests/standins/dnspod.py" --host 127.0.0.2 --port 443 \
  --cert "$work/server.pem" --key "$work/server.key" \
  --state "$work/dnspod.json" --log "$work/dnspod.log" >"$work/dnspod.out" 2>&1 &
"$python" "$source_dir/tests/standins/httpd.py" --host 127.0.0.3 --port 443 \
  --cert "$work/server.pem" --key "$work/server.key" \
  --echo-file "$work/echo.txt" >"$work/echo.out" 2>&1 &
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  grep -q '^READY ' "$work/dnspod.out" 2>/dev/null && grep -q '^READY ' "$work/echo.out" 2>/dev/null && break
  sleep 0.05
done
ro=$work/ro
mount --bind "$root" "$ro"
mount -o remount,bind,ro "$ro"
mount -t proc proc "$ro/proc"
mount --bind /dev "$ro/dev"
mount --bind "$work/hosts" "$ro/etc/hosts"
mount --bind "$work/certs" "$ro/etc/ssl/certs"
as_user() {
  chroot "$ro" env -i PATH=/usr/sbin:/usr/bin LANG=C.UTF-8 \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all --bounding-set=-all \
    --no-new-privs "$@"
}
# That user can neither write the root nor read the root-only configuration,
# which korvu takes as no configuration; nor can a missing file or a
# directory in its place make it fail.
if as_user sh -c 'echo x >/usr/sbin/x' 2>/dev/null; then echo "FAIL: the root is writable" >&2; exit 1; fi
caps=$(as_user grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/self/status)
if grep -qv '0000000000000000$' <<<"$caps"; then echo "FAIL: capabilities left: $caps" >&2; exit 1; fi
for config in /etc/korvu/korvu.ini /etc/korvu/missing.ini /etc/korvu; do
  status=0
  as_user /usr/sbin/korvu -c "$config" >/dev/null 2>"$work/bad.err" || status=$?
  if [ "$status" != 0 ] || [ -s "$work/bad.err" ]; then
    echo "FAIL: korvu -c $config: status $status, stderr $(cat "$work/bad.err")" >&2
    exit 1
  fi
done
as_user /usr/sbin/korvu -c /var/lib/korvu-test/korvu.ini >"$work/korvu.out" 2>"$work/korvu.err" &
korvu=$!
for _ in $(seq 300); do
  grep -q '刷新' "$work/korvu.err" && break
  sleep 0.1
done
kill "$korvu" 2>/dev/null || true
wait "$korvu" 2>/dev/null || true
SH
# A PID namespace of its own: when the script ends, the kernel ends every
# process left in it (korvu runs under chroot and setpriv, so the shell's
# kill may reach only the subshell that started them).
unshare --mount --net --pid --fork --propagation private bash "$work/cycle.sh" "$source_dir" "$work" "$root" "$python" "$uid" ||
  fail "the cycle in the namespace failed"
grep -q '公网IP：203.0.113.7，域名记录：www.example.com，刷新成功' "$work/korvu.err" 2>/dev/null ||
  fail "no success line; korvu's standard error: $(cat "$work/korvu.err" 2>/dev/null)"
"$python" -c 'import json, sys
value = json.load(open(sys.argv[1]))["domains"]["example.com"]["records"][0]["value"]
sys.exit(value != "203.0.113.7")' "$work/dnspod.json" || fail "the record was not set"

echo "== purge"
rm -rf "$root/var/lib/korvu-test"
root_run apt-get purge -y korvu </dev/null >>"$work/apt.log" 2>&1 || fail "apt-get purge korvu failed"
root_run dpkg-query -W -f='${db:Status-Status}' korvu 2>/dev/null | grep -qv not-installed &&
  fail "dpkg still knows korvu: $(root_run dpkg-query -W -f='${db:Status-Status}' korvu)"
# Every file of the package, and its own directories, are gone.
sed -n 's#^[^ ]* [^ ]* *[0-9]* [^ ]* [^ ]* \./\(.*[^/]\)$#\1#p' "$work/data.txt" >"$work/files.txt"
while read -r path; do
  [ -e "$root/$path" ] && fail "left after purge: /$path"
done <"$work/files.txt"
for path in /etc/korvu /usr/share/doc/korvu /etc/systemd/system/multi-user.target.wants/korvu.service; do
  [ -e "$root$path" ] || [ -L "$root$path" ] && fail "left after purge: $path"
done
find "$root/var/lib/systemd" "$root/etc/systemd" -name '*korvu*' 2>/dev/null | grep . && fail "systemd state left after purge"

finish package_test
