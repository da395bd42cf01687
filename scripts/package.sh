#!/usr/bin/env bash
# Builds the Debian packages korvu_<version>_<arch>.deb and
# libquirel-dev_<version>_<arch>.deb for one Debian release and architecture
# into build/package (or the directory given), as a Debian maintainer builds
# them: inside a clean root of that release (scripts/debian_root.sh), so that
# their Depends name that release's libraries. amd64 builds natively there;
# arm64 and armhf cross-build in the same root. Then lintian of that release
# checks them; its report (with the overrides it applied) is printed and kept
# in the build directory, and an error in it fails the build.
#
#   bash scripts/package.sh [OUTDIR] [--release bookworm|trixie] [--arch amd64|arm64|armhf]
#                           [--version VERSION] [CMAKE_ARGS...]
#
# The defaults are bookworm (Debian 12) and amd64. The packages' version is
# their release's, <upstream>-1~deb12u1 or <upstream>-1~deb13u1; --version
# gives them another one (the package test makes its predecessor so). Each
# release and architecture has a build directory of its own,
# build/deb-<release>-<arch> (or $KORVU_PACKAGE_BUILD_DIR), kept between runs.
# CMAKE_ARGS set what the packages say of their publisher, for example
# -DKORVU_MAINTAINER="Name <mail@example.org>" -DKORVU_WEB_ADDRESS=https://...
# (the Homepage field and the banner's first line). The packages' time
# stamps are the last commit's time, or $SOURCE_DATE_EPOCH when it is set.
# Needs root, this machine's Debian mirror, and an amd64 machine.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
source "$source/scripts/debian_root.sh"

out=$source/build/package
if (($#)) && [[ $1 != -* ]]; then
  out=$1
  shift
fi
release=bookworm
arch=amd64
deb_version=
cmake_args=()
while (($#)); do
  case $1 in
    --release | --arch | --version)
      (($# >= 2)) || { echo "package.sh: $1 needs a value" >&2; exit 2; }
      case $1 in
        --release) release=$2 ;;
        --arch) arch=$2 ;;
        --version) deb_version=$2 ;;
      esac
      shift 2
      ;;
    -D*) cmake_args+=("$1"); shift ;;
    -h | --help)
      awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
      exit 0
      ;;
    *) echo "package.sh: unknown argument '$1' (usage: package.sh [OUTDIR] [--release R] [--arch A] [--version V] [-DNAME=VALUE...])" >&2; exit 2 ;;
  esac
done
check_choice release "$release" "${korvu_releases[@]}"
check_choice architecture "$arch" "${korvu_arches[@]}"
if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "package.sh: builds on amd64 machines only, not $(dpkg --print-architecture)" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$source"
bash scripts/deps.sh --package
build=${KORVU_PACKAGE_BUILD_DIR:-build/deb-$release-$arch}
mkdir -p "$build"
build=$(cd "$build" && pwd)
# The packages' time stamps come from the last commit, so that two builds of
# one commit give the same packages, or from SOURCE_DATE_EPOCH when the
# caller sets it. git reads the checkout whoever owns it (it refuses another
# owner's repository, as when root builds a user's clone), and a checkout it
# cannot read fails the build rather than stamp it with the time of day,
# which only a tree without git's data (an unpacked source archive) takes.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ -e .git ]; then
    SOURCE_DATE_EPOCH=$(git -c safe.directory="$(pwd -P)" log -1 --format=%ct) || {
      echo "package.sh: git cannot read the last commit of $source, whose time the packages' time stamps take" \
        "(or set SOURCE_DATE_EPOCH)" >&2
      exit 1
    }
  else
    SOURCE_DATE_EPOCH=$(date +%s)
  fi
fi
if ! [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]]; then
  echo "package.sh: SOURCE_DATE_EPOCH is no time in seconds: '$SOURCE_DATE_EPOCH'" >&2
  exit 2
fi

# The release gives the packages' version and their changelog's
# distribution (cmake/package.cmake). Both are given at each run, as the
# build directory's cache keeps what an earlier run set.
cmake_args=("-DKORVU_DEB_RELEASE=$release" "-DKORVU_DEB_VERSION=$deb_version" "${cmake_args[@]}")
# A cross build's toolchain file, as the root sees the source.
toolchain=
[ "$arch" = amd64 ] || toolchain=/src/cmake/toolchain/$(triplet "$arch").cmake

# In the root: the source read-only at /src, the build directory at /build,
# the packages made in /build/debs.
rm -rf "$build/debs" "$build/lintian.txt" "$build/lintian.status"
bash scripts/in_release.sh "$release" "$build" -- env SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" bash -c '
  set -euo pipefail
  arch=$1 toolchain=$2
  shift 2
  # The target architecture for dpkg-buildflags and dpkg-shlibdeps, with
  # every hardening feature that Debian has for it.
  eval "$(dpkg-architecture -a"$arch" -s 2>/dev/null)"
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  cmake -S /src -B /build ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DKORVU_BUILD_TESTS=OFF -DKORVU_BUILD_BENCHMARKS=OFF "$@" >/build/configure.log
  cmake --build /build -j "$(nproc)" >/build/build.log
  (cd /build && cpack -G DEB -B /build/debs >/build/cpack.log)
  # Errors fail the build; what the packages override (packaging/*.lintian-
  # overrides) is shown, so that the report says it was seen.
  status=0
  lintian --fail-on error --show-overrides --tag-display-limit 0 /build/debs/*.deb >/build/lintian.txt 2>&1 ||
    status=$?
  echo "$status" >/build/lintian.status
' package "$arch" "$toolchain" "${cmake_args[@]}" || {
  for log in configure build cpack; do
    [ -s "$build/$log.log" ] && tail -n 40 "$build/$log.log" >&2
  done
  echo "package.sh: the $release $arch build failed (logs in $build)" >&2
  exit 1
}
echo "lintian ($release):"
grep -v 'running with root privileges' "$build/lintian.txt" | sed 's/^/  /' || true
if [ "$(cat "$build/lintian.status")" != 0 ]; then
  echo "package.sh: lintian failed on the $release $arch packages (status $(cat "$build/lintian.status"))" >&2
  exit 1
fi
for deb in "$build"/debs/*.deb; do
  mv "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
