#!/usr/bin/env bash
# Everything a release publishes, into OUTDIR:
#   the Debian packages (korvu and libquirel-dev) for Debian 12 and 13 on
#     amd64, arm64 and armhf (scripts/package.sh);
#   the static archive and the OpenWrt packages of x86_64, aarch64, armv7 and
#     mipsel (scripts/static.sh);
#   SHA256SUMS over all of them, for `sha256sum -c`.
#
#   bash scripts/release.sh OUTDIR [CMAKE_ARGS...]
#
# CMAKE_ARGS say who publishes it, as for scripts/package.sh, for example
# -DKORVU_MAINTAINER="Name <mail@example.org>" -DKORVU_WEB_ADDRESS=https://...
# The time stamps inside every file are the last commit's time (or
# $SOURCE_DATE_EPOCH), so that a rebuild of the same commit gives the same
# archives. Needs root, the machine's Debian mirror and npm (scripts/deps.sh
# --static); the first run builds each Debian root, Zig's runtimes and the
# static libraries, later runs reuse them.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || {
  echo "usage: release.sh OUTDIR [CMAKE_ARGS...]" >&2
  exit 2
}
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
# Nothing of an earlier release may end up in this one's sums.
if [ -n "$(ls -A "$out")" ]; then
  echo "release: $out is not empty" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

for release in bookworm trixie; do
  for arch in amd64 arm64 armhf; do
    echo "== release: Debian $release $arch"
    bash scripts/package.sh "$out/debian-$release" --release "$release" --arch "$arch" "$@"
  done
done
for arch in x86_64 aarch64 armv7 mipsel; do
  echo "== release: static $arch"
  bash scripts/static.sh "$arch" "$out/static" "$@"
done

(cd "$out" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs -d '\n' sha256sum >SHA256SUMS)
echo "== release: $(wc -l <"$out/SHA256SUMS") files in $out, listed in $out/SHA256SUMS"
