#!/usr/bin/env bash
# korvu as one static executable for routers, NAS boxes and containers, and
# its OpenWrt packages:
#
#   bash scripts/static.sh ARCH OUTDIR [CMAKE_ARGS...]
#       ARCH: x86_64, aarch64, armv7 (ARMv7-A with VFPv3-D16, no NEON: every
#       Cortex-A7, A8, A9 and A15 with an FPU) or mipsel (MIPS32r2,
#       soft-float: the 24Kc, 74Kc and 1004Kc routers). Makes in OUTDIR
#         korvu-<version>-linux-<ARCH>.tar.gz   the stripped executable, the
#             example configuration, korvu(8), the licences, a systemd unit,
#             and openwrt/: the OpenWrt package's files and a script that
#             installs them where no package serves
#         korvu_<version>-1_<openwrt arch>.ipk  one per OpenWrt package
#             architecture that the executable serves (scripts/ipk.sh)
#   bash scripts/static.sh --build ARCH [CMAKE_ARGS...]
#       only the build, with its tests, in build/static-ARCH (for the tests
#       of scripts/test.sh)
#
# Both use the one tree build/static-ARCH: the archive of a tree built with
# its tests holds the executable those tests ran (the tests add programs,
# never flags), and one without them builds korvu alone.
#
# The executable links libc++ and musl from Zig, and mbedTLS, zlib, libcurl and
# RE2 from Debian's sources (scripts/static_libs.sh). Its own hashes come
# from mbedTLS too (KORVU_CRYPTO=mbedtls). Needs npm, Debian's deb-src
# mirror, perl, python3 and unicode-data (scripts/deps.sh --static).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/static_toolchain.sh

usage() {
  echo "usage: static.sh ARCH OUTDIR [CMAKE_ARGS...] | static.sh --build ARCH [CMAKE_ARGS...]" >&2
  exit 2
}
tests=OFF
if [ "${1:-}" = --build ]; then
  tests=ON
  shift
fi
arch=${1:-}
[ -n "$arch" ] || usage
arch_target "$arch" >/dev/null
shift
outdir=
if [ "$tests" = OFF ]; then
  outdir=${1:-}
  [ -n "$outdir" ] || usage
  shift
  mkdir -p "$outdir"
  outdir=$(cd "$outdir" && pwd)
fi

zig_fetch
prefix=$(bash scripts/static_libs.sh "$arch" | tail -1)
build=build/static-$arch
# A build made against other libraries (an older prefix) starts afresh:
# CMake's cache would keep finding them.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qF "$prefix/" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
# The archive takes the tree as it is, with its tests or without; a new
# tree for it has none.
with_tests=-DKORVU_BUILD_TESTS=$tests
[ "$tests" = ON ] || [ ! -f "$build/CMakeCache.txt" ] || with_tests=
targets=()
[ "$tests" = ON ] || targets=(--target korvu)
toolchain_write "$arch" "$PWD/$build/toolchain"
export KORVU_STATIC_PREFIX=$prefix
# The toolchain's link flags, given again here because a build tree's cache
# keeps its first ones, and a stack size: musl gives a thread 128 KiB of
# stack unless the executable asks for more, and korvu's threads (a cycle,
# the notifications, libcurl's resolver) get the 8 MiB that glibc gives them
# in the Debian build, address space that only what they touch makes memory.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/$build/toolchain/toolchain.cmake" \
  -DCMAKE_EXE_LINKER_FLAGS="-static -Wl,--gc-sections -Wl,-z,stack-size=8388608" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVU_CRYPTO=mbedtls -DKORVU_BUILD_BENCHMARKS=OFF \
  $with_tests -DKORVU_WERROR=ON "$@" >"$build.configure.log" 2>&1 || {
  cat "$build.configure.log" >&2
  exit 1
}
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
[ "$tests" = OFF ] || exit 0

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
name=korvu-$version-linux-$arch
mkdir -p "$stage/$name/licenses"
# LLVM's objcopy: Zig 0.11's leaves a MIPS executable as it was, debug
# information and all (22 MB instead of 2).
llvm-objcopy --strip-all "$build/korvu/korvu" "$stage/$name/korvu"
chmod 0755 "$stage/$name/korvu"
cp korvu.ini.example LICENSE "$stage/$name/"
cp doc/korvu.8 "$stage/$name/korvu.8"
cp "$prefix"/licenses/* "$stage/$name/licenses/"
# What Zig links in: musl, libc++, libc++abi and libunwind, and Zig's own
# compiler runtime.
cp "$zig_home/lib/libc/musl/COPYRIGHT" "$stage/$name/licenses/musl"
cp "$zig_home/lib/libcxx/LICENSE.TXT" "$stage/$name/licenses/llvm-libcxx"
cp "$zig_home/LICENSE" "$stage/$name/licenses/zig"
# A systemd unit for where korvu is put by hand, and for an OpenWrt whose
# packages are apk's (no .ipk serves) what the OpenWrt package holds, with
# a script that installs it as the package would.
cp packaging/static/korvu.service "$stage/$name/korvu.service"
mkdir "$stage/$name/openwrt"
cp packaging/openwrt/korvu.init packaging/openwrt/postinst packaging/openwrt/install.sh \
  packaging/openwrt/keep "$stage/$name/openwrt/"
bash scripts/openwrt_template.sh >"$stage/$name/openwrt/korvu.ini"
chmod 0755 "$stage/$name/openwrt/korvu.init" "$stage/$name/openwrt/postinst" \
  "$stage/$name/openwrt/install.sh"
chmod 0644 "$stage/$name/openwrt/korvu.ini" "$stage/$name/openwrt/keep"
cat >"$stage/$name/README" <<EOF
korvu $version, a static executable for Linux on $arch.

Put korvu in /usr/local/sbin and korvu.ini.example, filled in, at
/etc/korvu/korvu.ini (mode 0600). Then start it by one of:
  korvu -c /etc/korvu/korvu.ini              in the foreground
  korvu.service in /etc/systemd/system       with systemd
On OpenWrt, install the .ipk package where opkg installs packages; where apk
does (the releases after 24.10), sh openwrt/install.sh installs what the
package would, the procd service among it.
korvu.8 is its manual: man -l korvu.8
EOF
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -C "$stage" -cf - "$name" | gzip -9n >"$outdir/$name.tar.gz"
echo "$outdir/$name.tar.gz"

bash scripts/ipk.sh "$arch" "$stage/$name/korvu" "$version" "$outdir" \
  "$(cache_value KORVU_MAINTAINER)" "$(cache_value KORVU_WEB_ADDRESS)" "$stage/$name/licenses"
