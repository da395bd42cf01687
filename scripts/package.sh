#!/usr/bin/env bash
# Builds the Debian packages korvu_<version>_<arch>.deb and
# libquirel-dev_<version>_<arch>.deb into build/package (or the directory
# given), from a release build of its own in build/deb (or
# $KORVU_PACKAGE_BUILD_DIR).
#
#   bash scripts/package.sh [OUTDIR [CMAKE_ARGS...]]
#
# CMAKE_ARGS set what the packages say of their publisher, for example
# -DKORVU_MAINTAINER="Name <mail@example.org>" -DKORVU_WEB_ADDRESS=https://...
# (the Homepage field and the banner's first line).
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$source/build/package}
shift || true
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$source"
bash scripts/deps.sh --package
build=${KORVU_PACKAGE_BUILD_DIR:-build/deb}
# Debian's compiler and linker flags, with every hardening feature on.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DKORVU_BUILD_TESTS=OFF -DKORVU_BUILD_BENCHMARKS=OFF "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
# The packages' time stamps come from the last commit, so that two builds of
# one commit give the same packages.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
