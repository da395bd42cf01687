#!/usr/bin/env bash
# Installs the build into a staging directory (`cmake --install`, prefix
# /usr) and checks the layout, then builds and runs a small program that uses
# quirel against that staged copy, both ways its users would: CMake's
# find_package(quirel CONFIG) and pkg-config's quirel.pc. The consumer is
# built with the build's own compiler (and toolchain file, for a cross build,
# whose emulator then runs it).
#
# Usage: install_test.sh SOURCE_DIR BUILD_DIR [CXX PKG_CONFIG]
set -euo pipefail
source_dir=$1
build_dir=$2
cxx=${3:-c++}
pkg_config=${4:-pkg-config}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/packaging_lib.sh"

# The build's toolchain file, for a cross build.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
toolchain=$(cached CMAKE_TOOLCHAIN_FILE)
# Where the build's systemd keeps units: /lib/systemd/system on Debian 12,
# /usr/lib/systemd/system from Debian 13 on.
unit_dir=$(cached KORVU_SYSTEMD_UNIT_DIR)

stage=$work/stage
DESTDIR=$stage cmake --install "$build_dir" --prefix /usr >"$work/install.log"
libdir=$(find "$stage/usr/lib" -name libquirel.a -printf '%h\n' | head -n1)

# Each row: path in the staged root, its mode.
expected=(
  "usr/sbin/korvu 755"
  "usr/share/man/man8/korvu.8.gz 644"
  "usr/share/doc/korvu/korvu.ini.example 644"
  "${unit_dir#/}/korvu.service 644"
  "usr/share/doc/korvu/copyright 644"
  "usr/share/doc/korvu/changelog.Debian.gz 644"
  "usr/share/lintian/overrides/korvu 644"
  "etc/korvu/korvu.ini 600"
  "usr/include/quirel/quirel.h 644"
  "usr/include/quirel/unicode.h 644"
  "${libdir#"$stage/"}/libquirel.a 644"
  "${libdir#"$stage/"}/cmake/quirel/quirel-config.cmake 644"
  "${libdir#"$stage/"}/cmake/quirel/quirel-config-version.cmake 644"
  "${libdir#"$stage/"}/cmake/quirel/quirelTargets.cmake 644"
  "${libdir#"$stage/"}/pkgconfig/quirel.pc 644"
  "usr/share/doc/libquirel-dev/copyright 644"
  "usr/share/doc/libquirel-dev/changelog.Debian.gz 644"
)
for row in "${expected[@]}"; do
  read -r path mode <<<"$row"
  if [ ! -f "$stage/$path" ]; then
    fail "not installed: /$path"
  elif [ "$(stat -c %a "$stage/$path")" != "$mode" ]; then
    fail "/$path has mode $(stat -c %a "$stage/$path"), not $mode"
  fi
done
# What the installed headers include of quirel is installed too.
while read -r included; do
  [ -f "$stage/usr/include/$included" ] || fail "an installed header includes $included, which is not installed"
done < <(cat "$stage"/usr/include/quirel/*.h "$stage"/usr/include/quirel/*/*.h 2>/dev/null |
  sed -n 's/^#include "\(quirel\/[^"]*\)".*/\1/p' | sort -u)
# And nothing more of detail/: the headers there that no installed header
# includes are the library's own internals.
for header in "$stage"/usr/include/quirel/detail/*.h; do
  [ -e "$header" ] || continue
  included=${header#"$stage/usr/include/"}
  grep -qxF "#include \"$included\"" "$stage"/usr/include/quirel/*.h "$stage"/usr/include/quirel/*/*.h ||
    fail "installed, but no installed header includes it: $included"
done
gzip -t "$stage/usr/share/man/man8/korvu.8.gz" || fail "korvu.8.gz is not gzip"
# The copyright file's Expat licence paragraph is LICENSE's text, word for word.
awk 'BEGIN { RS = ""; FS = "\n" }
  $1 == "License: Expat" && NF > 1 { for (i = 2; i <= NF; i++) { line = substr($i, 2); print(line == "." ? "" : line) } }' \
  "$stage/usr/share/doc/korvu/copyright" >"$work/copyright-licence.txt"
sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | diff - "$work/copyright-licence.txt" >&2 ||
  fail "the licence in /usr/share/doc/korvu/copyright is not that of LICENSE"

# An administrator's configuration survives a second install.
printf '[common]\nid = 1\ntoken = mine\n' >"$stage/etc/korvu/korvu.ini"
DESTDIR=$stage cmake --install "$build_dir" --prefix /usr >/dev/null
grep -q 'token = mine' "$stage/etc/korvu/korvu.ini" || fail "a second install replaced /etc/korvu/korvu.ini"

# The consumer, with a configuration like korvu's.
write_consumer_input "$work/test.ini"
want=$consumer_output

# 1. CMake.
if cmake -S "$source_dir/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$stage/usr" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1; then
  got=$("$work/cmake-build/consumer" "$work/test.ini" 2>&1) || true
  [ "$got" = "$want" ] || fail "the CMake consumer printed: $got"
else
  fail "the CMake consumer does not build:"
  cat "$work/cmake.log" >&2
fi

# 2. pkg-config, as a Makefile would call the compiler.
export PKG_CONFIG_PATH=$libdir/pkgconfig
if flags=$("$pkg_config" --cflags --libs quirel) &&
  "$cxx" -std=c++23 -o "$work/pc-consumer" "$source_dir/tests/consumer/main.cc" $flags 2>"$work/pc.log"; then
  got=$("$work/pc-consumer" "$work/test.ini" 2>&1) || true
  [ "$got" = "$want" ] || fail "the pkg-config consumer printed: $got"
else
  fail "the pkg-config consumer does not build (flags: ${flags:-none}):"
  cat "$work/pc.log" >&2 || true
fi
[ "$("$pkg_config" --modversion quirel)" = "$(sed -n 's/^project(korvu VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")" ] ||
  fail "quirel.pc has version $("$pkg_config" --modversion quirel)"

finish install_test
