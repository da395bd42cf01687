#!/usr/bin/env bash
# What scripts/static.sh makes for one architecture, checked as a user's
# tools would see it:
#   - the archive: the stripped static executable and what ships beside it
#     (the threads' stack it asks for; for mipsel, no FPU instruction), its
#     systemd unit as systemd-analyze reads it;
#   - each OpenWrt package: its members and control fields, the conffile,
#     the files' modes, the template; installed as opkg does (the files
#     unpacked into an empty root, then postinst run for that root, with a
#     stand-in of OpenWrt's user helpers, as when an image is built), after
#     which korvu runs from that root, alone in it (chroot), and ends as it
#     must with the template: status 0, the banner only; and, the file filled
#     in, runs on as the user korvu, who can read it;
#   - the archive's install for an OpenWrt without opkg (openwrt/install.sh)
#     leaves the same files, owners and modes as the package, and keeps a
#     file already filled in.
#
# Usage: static_test.sh SOURCE_DIR OUTDIR ARCH   (as root, for chroot; an
# executable of another architecture runs through qemu-user's binfmt)
set -euo pipefail
source_dir=$1 outdir=$2 arch=$3
source "$(dirname "$0")/packaging_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^project(korvu VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
archive=$outdir/korvu-$version-linux-$arch.tar.gz
tar -xzf "$archive" -C "$work" || fail "cannot unpack $archive"
dir=$work/korvu-$version-linux-$arch
for file in korvu korvu.ini.example korvu.8 LICENSE README korvu.service openwrt/install.sh \
  openwrt/korvu.init openwrt/korvu.ini openwrt/postinst openwrt/keep \
  licenses/curl licenses/zlib licenses/mbedtls licenses/re2 licenses/nlohmann-json licenses/musl \
  licenses/llvm-libcxx licenses/zig; do
  [ -s "$dir/$file" ] || fail "the archive lacks $file"
done
description=$(file -b "$dir/korvu")
[[ $description == *"statically linked"*", stripped"* ]] || fail "korvu is not static and stripped: $description"
grep -qx 'ExecStart=/usr/local/sbin/korvu -c /etc/korvu/korvu.ini' "$dir/korvu.service" ||
  fail "korvu.service runs another korvu, or from another file"
# The unit as systemd reads it, with korvu and its manual where the unit
# names them.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/unit/man/man8"
  cp "$dir/korvu.8" "$work/unit/man/man8/"
  sed "s#^ExecStart=/usr/local/sbin/korvu #ExecStart=$dir/korvu #" "$dir/korvu.service" \
    >"$work/unit/korvu.service"
  out=$(MANPATH=$work/unit/man systemd-analyze verify "$work/unit/korvu.service" 2>&1) &&
    [ -z "$out" ] || fail "systemd-analyze verify of korvu.service: $out"
fi
cmp -s "$dir/openwrt/korvu.init" "$source_dir/packaging/openwrt/korvu.init" ||
  fail "the archive's OpenWrt service is not the package's"
# musl gives a thread 128 KiB of stack unless the executable asks for more
# (PT_GNU_STACK's size): korvu asks for glibc's 8 MiB.
stack=$(readelf -lW "$dir/korvu" | awk '$1 == "GNU_STACK" { print $6 }')
[ "$((stack))" = 8388608 ] || fail "korvu's threads get a stack of $stack bytes, not 8 MiB"
if [ "$arch" = mipsel ]; then
  # The MIPS routers' kernels emulate no FPU: one hard-float instruction ends
  # korvu there, on whatever path it lies.
  abi=$(readelf -A "$dir/korvu")
  [[ $abi == *"FP ABI: Soft float"* ]] || fail "korvu's FP ABI is not soft float: $abi"
  fpu=$(llvm-objdump -d --no-show-raw-insn "$dir/korvu" |
    awk 'NF >= 2 && $1 ~ /:$/ && ($2 ~ /c1/ || $2 ~ /\.(s|d|w|l|ps)$/) { print $2 }' | sort | uniq -c)
  [ -z "$fpu" ] || fail "korvu holds FPU instructions: $fpu"
fi
size=$(stat -c %s "$dir/korvu")
((size <= 3 * 1024 * 1024)) || fail "korvu is $size bytes, over 3 MiB"

# The licences of korvu and of every library linked into it, in each package.
licenses=()
for l in LICENSE curl llvm-libcxx mbedtls musl nlohmann-json re2 zig zlib; do
  licenses+=("-rw-r--r-- ./usr/share/licenses/korvu/$l")
done
ipks=("$outdir"/korvu_"$version"-1_*.ipk)
[ -e "${ipks[0]}" ] || fail "no OpenWrt package for $arch"
for ipk in "${ipks[@]}"; do
  name=$(basename "$ipk" .ipk)
  openwrt=${name#korvu_"$version"-1_}
  pkg=$work/$name
  mkdir -p "$pkg/control" "$pkg/root"
  tar -xzf "$ipk" -C "$pkg"
  [ "$(cat "$pkg/debian-binary")" = 2.0 ] || fail "$name: debian-binary"
  tar -xzf "$pkg/control.tar.gz" -C "$pkg/control"
  for field in "Package: korvu" "Version: $version-1" "Depends: ca-bundle" \
    "License: MIT AND Apache-2.0 AND BSD-3-Clause AND curl AND Zlib" "Architecture: $openwrt"; do
    grep -qx "$field" "$pkg/control/control" || fail "$name: no '$field' in control"
  done
  grep -q '^Installed-Size: [0-9]' "$pkg/control/control" || fail "$name: no Installed-Size"
  [ "$(cat "$pkg/control/conffiles")" = /etc/korvu/korvu.ini ] || fail "$name: conffiles"
  sh -n "$pkg/control/postinst" && sh -n "$pkg/control/prerm" || fail "$name: scripts"
  members=$(tar -tvzf "$pkg/data.tar.gz" | awk '{ print $1, $6 }' | sort -k2)
  want=$(printf '%s\n' "drwxr-xr-x ./" "drwxr-xr-x ./etc/" "drwxr-xr-x ./etc/init.d/" \
    "-rwxr-xr-x ./etc/init.d/korvu" "drwx------ ./etc/korvu/" "-rw------- ./etc/korvu/korvu.ini" \
    "drwxr-xr-x ./lib/" "drwxr-xr-x ./lib/upgrade/" "drwxr-xr-x ./lib/upgrade/keep.d/" \
    "-rw-r--r-- ./lib/upgrade/keep.d/korvu" "drwxr-xr-x ./usr/" "drwxr-xr-x ./usr/sbin/" \
    "-rwxr-xr-x ./usr/sbin/korvu" "drwxr-xr-x ./usr/share/" "drwxr-xr-x ./usr/share/licenses/" \
    "drwxr-xr-x ./usr/share/licenses/korvu/" "${licenses[@]}" | sort -k2)
  [ "$members" = "$want" ] || fail "$name: members
$members"
done

# openwrt_root ROOT: an empty root with the passwd files and OpenWrt's user
# helpers that postinst uses, as on a router or in an image being built.
openwrt_root() {
  mkdir -p "$1/lib" "$1/etc" "$1/tmp"
  printf 'root:x:0:0:root:/root:/bin/ash\n' >"$1/etc/passwd"
  printf 'root:x:0:\n' >"$1/etc/group"
  printf 'root:::0:99999:7:::\n' >"$1/etc/shadow"
  cat >"$1/lib/functions.sh" <<'SH'
user_exists() { grep -qs "^${1}:" "${IPKG_INSTROOT}/etc/passwd"; }
group_add_next() {
	local gid
	gid=$(grep -s "^${1}:" "${IPKG_INSTROOT}/etc/group" | cut -d: -f3)
	[ -n "$gid" ] && { echo "$gid"; return; }
	gid=32768
	while cut -d: -f3 "${IPKG_INSTROOT}/etc/group" | grep -qx "$gid"; do gid=$((gid + 1)); done
	echo "${1}:x:${gid}:" >>"${IPKG_INSTROOT}/etc/group"
	echo "$gid"
}
user_add() {
	local uid=$2
	[ -n "$uid" ] || { uid=32768; while cut -d: -f3 "${IPKG_INSTROOT}/etc/passwd" | grep -qx "$uid"; do uid=$((uid + 1)); done; }
	echo "${1}:x:${uid}:${3}:${4}:${5}:${6}" >>"${IPKG_INSTROOT}/etc/passwd"
}
SH
}
# installed ROOT: what an install put in ROOT, a line a file: mode, owner,
# path (the licences aside).
installed() {
  (cd "$1" && find etc/init.d/korvu etc/korvu lib/upgrade usr/sbin -printf '%M %u:%g %p\n' | sort)
}

# One package installed as opkg installs it: its files unpacked into an
# empty root, then its postinst run for that root.
root=$work/root
openwrt_root "$root"
tar -xzf "$work/$(basename "${ipks[0]}" .ipk)/data.tar.gz" -C "$root"
IPKG_INSTROOT=$root sh "$work/$(basename "${ipks[0]}" .ipk)/control/postinst" || fail "postinst failed"
grep -q '^korvu:x:32768:32768:' "$root/etc/passwd" || fail "postinst made no user korvu: $(cat "$root/etc/passwd")"
[ "$(stat -c '%u %g %a' "$root/etc/korvu/korvu.ini")" = "32768 32768 600" ] ||
  fail "the file's owner and mode after postinst: $(stat -c '%u %g %a' "$root/etc/korvu/korvu.ini")"
# The archive's own install, for an OpenWrt without opkg, leaves the same.
apk_root=$work/apk-root
openwrt_root "$apk_root"
IPKG_INSTROOT=$apk_root sh "$dir/openwrt/install.sh" || fail "openwrt/install.sh failed"
[ "$(installed "$apk_root")" = "$(installed "$root")" ] || fail "openwrt/install.sh installs
$(installed "$apk_root")
where the package installs
$(installed "$root")"
cmp -s "$apk_root/etc/korvu/korvu.ini" "$root/etc/korvu/korvu.ini" ||
  fail "openwrt/install.sh installs another template than the package's"
# Again, over a file already filled in: it is kept.
echo '# mine' >>"$apk_root/etc/korvu/korvu.ini"
IPKG_INSTROOT=$apk_root sh "$dir/openwrt/install.sh" || fail "openwrt/install.sh failed over a file"
[ "$(tail -n 1 "$apk_root/etc/korvu/korvu.ini")" = '# mine' ] ||
  fail "openwrt/install.sh replaced the file korvu was given"
[ "$(grep -c '^korvu:' "$apk_root/etc/passwd")" = 1 ] || fail "a second install made a second user"
if [ "$(id -u)" = 0 ] && command -v chroot >/dev/null; then
  status=0
  out=$(chroot "$root" /usr/sbin/korvu -c /etc/korvu/korvu.ini 2>&1) || status=$?
  [ "$status" = 0 ] && [[ $out == *"电子邮箱"* ]] || fail "korvu in the package's root: status $status, $out"
  # Filled in, the file is read by the user the service runs korvu as, who
  # then has work: korvu runs on (here without a network) until stopped,
  # where an unreadable file would end it at once with status 0.
  printf '[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = example.com\nprefix = www\n' \
    >"$root/etc/korvu/korvu.ini"
  status=0
  timeout 3 unshare -n chroot --userspec=32768:32768 "$root" /usr/sbin/korvu \
    -c /etc/korvu/korvu.ini >/dev/null 2>&1 || status=$?
  [ "$status" = 124 ] || fail "korvu as the user korvu ended at once (status $status): it cannot read its file"
else
  echo "static_test: the install into a root skipped: it needs root and chroot"
fi
finish static_test
