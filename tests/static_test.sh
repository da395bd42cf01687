#!/usr/bin/env bash
# What scripts/static.sh makes for one architecture, checked as a user's
# tools would see it:
#   - the archive: the stripped static executable and what ships beside it;
#   - each OpenWrt package: its members and control fields, the conffile,
#     the files' modes, the template; installed as opkg does (the files
#     unpacked into an empty root, then postinst run for that root, with a
#     stand-in of OpenWrt's user helpers, as when an image is built), after
#     which korvu runs from that root, alone in it (chroot), and ends as it
#     must with the template: status 0, the banner only.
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
for file in korvu korvu.ini.example korvu.8 LICENSE README korvu.init korvu.service \
  licenses/curl licenses/zlib licenses/mbedtls licenses/re2 licenses/nlohmann-json licenses/musl \
  licenses/llvm-libcxx licenses/zig; do
  [ -s "$dir/$file" ] || fail "the archive lacks $file"
done
description=$(file -b "$dir/korvu")
[[ $description == *"statically linked"*", stripped"* ]] || fail "korvu is not static and stripped: $description"
grep -q '^ExecStart=/usr/local/sbin/korvu ' "$dir/korvu.service" || fail "korvu.service runs another korvu"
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

# One package installed as opkg installs it, into an empty root with the
# passwd files and OpenWrt's user helpers that postinst uses.
root=$work/root
mkdir -p "$root/lib" "$root/etc" "$root/tmp"
tar -xzf "$work/$(basename "${ipks[0]}" .ipk)/data.tar.gz" -C "$root"
printf 'root:x:0:0:root:/root:/bin/ash\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:::0:99999:7:::\n' >"$root/etc/shadow"
cat >"$root/lib/functions.sh" <<'SH'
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
IPKG_INSTROOT=$root sh "$work/$(basename "${ipks[0]}" .ipk)/control/postinst" || fail "postinst failed"
grep -q '^korvu:x:32768:32768:' "$root/etc/passwd" || fail "postinst made no user korvu: $(cat "$root/etc/passwd")"
[ "$(stat -c '%u %g %a' "$root/etc/korvu/korvu.ini")" = "32768 32768 600" ] ||
  fail "the file's owner and mode after postinst: $(stat -c '%u %g %a' "$root/etc/korvu/korvu.ini")"
if [ "$(id -u)" = 0 ] && command -v chroot >/dev/null; then
  status=0
  out=$(chroot "$root" /usr/sbin/korvu -c /etc/korvu/korvu.ini 2>&1) || status=$?
  [ "$status" = 0 ] && [[ $out == *"电子邮箱"* ]] || fail "korvu in the package's root: status $status, $out"
else
  echo "static_test: the install into a root skipped: it needs root and chroot"
fi
finish static_test
