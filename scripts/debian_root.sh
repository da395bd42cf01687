#!/usr/bin/env bash
# Prints the path of a tarball that holds a clean Debian 12 root
# (debootstrap --variant=minbase), made on the first call and kept in
# /var/cache/korvu-test (or $KORVU_TEST_CACHE) for the runs after it. The
# mirror is the one this machine's own apt sources name. Needs root.
set -euo pipefail

cache=${KORVU_TEST_CACHE:-/var/cache/korvu-test}
tarball=$cache/bookworm-minbase.tar
if [ -s "$tarball" ]; then
  echo "$tarball"
  exit 0
fi

# The first URI of this machine's apt sources that serves bookworm itself.
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      /(^|\n)Suites:[^\n]*bookworm( |$|\n)/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, a, " "); print a[2]; exit }
      }' "$f"
  done
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -e 's/\[[^]]*\]//' | awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' || true
}
uri=$(mirror | head -n1)
if [ -z "$uri" ]; then
  echo "debian_root: no bookworm mirror in this machine's apt sources" >&2
  exit 1
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.root-XXXXXX")
trap 'rm -rf "$work"' EXIT
debootstrap --variant=minbase bookworm "$work/root" "$uri" >"$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  exit 1
}
tar -C "$work/root" -cf "$work/root.tar" .
mv "$work/root.tar" "$tarball"
echo "$tarball"
