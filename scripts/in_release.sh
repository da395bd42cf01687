#!/usr/bin/env bash
# Runs a command in a fresh copy of the clean build root of a Debian release
# (scripts/debian_root.sh --build: the release's minimal root with korvu's
# build dependencies, native and for arm64 and armhf, and its tests' tools),
# with this source tree read-only at /src and BUILD_DIR at /build. The copy
# is thrown away afterwards; BUILD_DIR stays.
#
#   bash scripts/in_release.sh RELEASE BUILD_DIR -- COMMAND...
#
# Needs root and the Debian mirror of this machine's apt sources.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
source "$source/scripts/debian_root.sh"
(($# >= 4)) && [ "$3" = -- ] || {
  echo "usage: in_release.sh RELEASE BUILD_DIR -- COMMAND..." >&2
  exit 2
}
release=$1
check_choice release "$release" "${korvu_releases[@]}"
mkdir -p "$2"
build=$(cd "$2" && pwd)
shift 3

tarball=$(build_root_tarball "$release")
root=$(mktemp -d /var/tmp/korvu-root-XXXXXX)
trap 'rm -rf "$root"' EXIT
unpack_root "$tarball" "$root"
in_root "$root" --ro-bind "$source" /src --bind "$build" /build -- "$@"
