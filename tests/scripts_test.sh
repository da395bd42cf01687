#!/usr/bin/env bash
# What the scripts a newcomer runs take from the caller:
#   - scripts/run.sh -c PATH: the real korvu, started by run.sh from a copy
#     of the scripts (cmake and deps.sh left out, the built korvu in
#     place), reads PATH from the caller's working directory; each file
#     refuses to start with a line that names its own entry, and the source
#     tree holds a korvu.ini of its own.
#   - scripts/package.sh: the packages' time stamps come from the last
#     commit also when git refuses the checkout's owner (root building
#     another user's clone), and a checkout git cannot read fails the build
#     rather than take the time of day (the clean-root build, in_release.sh,
#     records what it was given and stops there).
#   - --help of the scripts prints their usage.
# Needs root for the package.sh cases (a checkout of another owner).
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

# package.sh: a checkout of the scripts it runs, with deps.sh left out and
# an in_release.sh that records the time stamp it is given.
# checkout DIR OWNER [git|broken|none]: the scripts in DIR, a checkout with
# one commit made at 1700000000 (broken: a .git that names no repository;
# none: no .git), owned by OWNER.
checkout() {
  local dir=$1 owner=$2 kind=${3:-git}
  mkdir -p "$dir/scripts"
  cp "$source_dir/scripts/package.sh" "$source_dir/scripts/debian_root.sh" "$dir/scripts/"
  printf '#!/bin/sh\n' >"$dir/scripts/deps.sh"
  printf '#!/bin/sh\necho "$@" >"%s/in_release"\nexit 1\n' "$dir" >"$dir/scripts/in_release.sh"
  case $kind in
    git)
      git -C "$dir" init -q
      git -C "$dir" add scripts
      GIT_COMMITTER_DATE=@1700000000 GIT_AUTHOR_DATE=@1700000000 \
        git -C "$dir" -c user.name=t -c user.email=t@example.org commit -q -m scripts
      ;;
    broken) echo 'gitdir: /nonexistent' >"$dir/.git" ;;
  esac
  chown -R "$owner" "$dir"
}
# package NAME DIR WANT [NAME=VALUE...]: runs DIR's package.sh, with the
# variables given; WANT is the time stamp the build must be given, "now"
# for the time of day, or "refused" when package.sh must fail before it.
package() {
  local name=$1 dir=$2 want=$3 stamp
  shift 3
  cases=$((cases + 1))
  status=0
  rm -f "$dir/in_release"
  env -u SOURCE_DATE_EPOCH "$@" KORVU_PACKAGE_BUILD_DIR="$dir/build" \
    bash "$dir/scripts/package.sh" "$dir/out" >"$dir/out.log" 2>"$dir/err" </dev/null || status=$?
  stamp=$(sed -n 's/.* SOURCE_DATE_EPOCH=\([^ ]*\) .*/\1/p' "$dir/in_release" 2>/dev/null || true)
  case $want in
    refused)
      [ "$status" != 0 ] && [ ! -e "$dir/in_release" ] && grep -q '^package.sh: ' "$dir/err" ||
        fail "package.sh, $name: status $status, time stamp '$stamp', stderr '$(cat "$dir/err")'"
      ;;
    now)
      [ -n "$stamp" ] && ((stamp > $(date +%s) - 600)) || fail "package.sh, $name: time stamp '$stamp'"
      ;;
    *)
      [ "$stamp" = "$want" ] || fail "package.sh, $name: time stamp '$stamp', not $want; stderr '$(cat "$dir/err")'"
      ;;
  esac
}
if ((EUID == 0)) && command -v git >/dev/null; then
  checkout "$work/theirs" nobody
  package "a checkout of another owner" "$work/theirs" 1700000000
  checkout "$work/mine" root
  package "a checkout of one's own" "$work/mine" 1700000000
  package "SOURCE_DATE_EPOCH given" "$work/theirs" 1600000000 SOURCE_DATE_EPOCH=1600000000
  package "SOURCE_DATE_EPOCH no number" "$work/theirs" refused SOURCE_DATE_EPOCH=yesterday
  checkout "$work/broken" root broken
  package "a checkout git cannot read" "$work/broken" refused
  checkout "$work/archive" root none
  package "a tree without git's data" "$work/archive" now
else
  echo "scripts_test: the package.sh cases skipped: they need root and git"
fi

# --help.
for script in test.sh deps.sh package.sh debian_root.sh; do
  for option in --help -h; do
    cases=$((cases + 1))
    status=0
    bash "$source_dir/scripts/$script" "$option" >"$work/out" 2>"$work/err" </dev/null || status=$?
    [ "$status" = 0 ] && [ ! -s "$work/err" ] && grep -q "bash scripts/${script%.sh}" "$work/out" &&
      [ "$(head -n 1 "$work/out")" = "$(sed -n '2s/^# //p' "$source_dir/scripts/$script")" ] ||
      fail "$script $option: status $status, stdout '$(head -n 3 "$work/out")', stderr '$(cat "$work/err")'"
  done
done

echo "$cases cases"
finish scripts_test
