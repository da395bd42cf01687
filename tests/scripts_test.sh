#!/usr/bin/env bash
# What the scripts a newcomer runs take from the caller:
#   - scripts/run.sh -c PATH: the real korvu, started by run.sh from a copy
#     of the scripts (cmake and deps.sh left out, the built korvu in
#     place), reads PATH from the caller's working directory; each file
#     refuses to start with a line that names its own entry, and the source
#     tree holds a korvu.ini of its own.
#
# Usage: scripts_test.sh SOURCE_DIR KORVU
set -euo pipefail
source_dir=$(cd "$1" && pwd)
korvu=$2
source "$(dirname "$0")/packaging_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cmake and deps.sh do nothing: korvu is built.
mkdir -p "$work/bin"
printf '#!/bin/sh\n' >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
cases=0

# run.sh: a copy of the scripts with the built korvu in place.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build/release/korvu"
cp "$source_dir/scripts/run.sh" "$tree/scripts/"
printf '#!/bin/sh\n' >"$tree/scripts/deps.sh"
ln -s "$(cd "$(dirname "$korvu")" && pwd)/$(basename "$korvu")" "$tree/build/release/korvu/korvu"
# config FILE NAME: a configuration that korvu refuses, naming [domain<NAME>].
config() {
  mkdir -p "$(dirname "$1")"
  printf '[common]\nid = 1\ntoken = t\n[domain<%s>]\ndomain = example.com\nprefix = www\ntype = MX\n' "$2" >"$1"
}
config "$tree/korvu.ini" source-tree
caller=$work/caller
config "$caller/korvu.ini" caller
config "$caller/conf/korvu.ini" conf
config "$work/up.ini" up
config "$caller/with space.ini" space
while IFS='|' read -r name from argument want; do
  cases=$((cases + 1))
  status=0
  (cd "$from" && PATH=$work/bin:$PATH bash "$tree/scripts/run.sh" "$argument" >/dev/null 2>"$work/err") || status=$?
  [ "$status" = 2 ] && grep -q "domain<$want>" "$work/err" ||
    fail "run.sh $argument from $from ($name): status $status, stderr '$(cat "$work/err")', not [domain<$want>]"
done <<TABLE
a file in the working directory|$caller|-c=korvu.ini|caller
beneath it|$caller|-c=conf/korvu.ini|conf
above it|$caller/conf|-c=../../up.ini|up
with a space|$caller|-c=with space.ini|space
an absolute path|$work|-c=$caller/conf/korvu.ini|conf
TABLE
# And as two words.
cases=$((cases + 1))
status=0
(cd "$caller" && PATH=$work/bin:$PATH bash "$tree/scripts/run.sh" -c korvu.ini >/dev/null 2>"$work/err") || status=$?
[ "$status" = 2 ] && grep -q 'domain<caller>' "$work/err" ||
  fail "run.sh -c korvu.ini: status $status, stderr '$(cat "$work/err")'"

echo "$cases cases"
finish scripts_test
