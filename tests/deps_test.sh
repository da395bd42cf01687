#!/usr/bin/env bash
# What scripts/deps.sh counts as installed, and how it meets an apt that is
# busy. The real dpkg-query reads a package database of the test's own
# (DPKG_ADMINDIR), with copies of other architectures, Architecture: all
# packages and removed ones; an apt-get on PATH answers as apt 2.6 does
# while another process holds its locks (`update` fails at once with "Could
# not get lock"; `install` waits under DPkg::Lock::Timeout, with a line a
# second on standard output, and fails at once without it) and records what
# it was asked; a sleep on PATH returns at once, and the wait is 30 s
# (KORVU_APT_LOCK_WAIT). Needs root: deps.sh
# installs only as root.
#
# Usage: deps_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
source "$(dirname "$0")/packaging_lib.sh"
if ((EUID != 0)); then
  echo "deps_test: skipped: scripts/deps.sh installs only as root"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
native=$(dpkg --print-architecture)
foreign=armhf
[ "$native" != armhf ] || foreign=arm64

mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'SH'
#!/usr/bin/env bash
# FAKE_APT holds the calls (one line each) and what the locks do:
# update-locked, install-locked and archives-locked, the number of tries (or
# seconds) the lock stays held, or "forever"; update-fails, a failure of
# another kind.
echo "$*" >>"$FAKE_APT/calls"
timeout=0
for arg in "$@"; do
  case $arg in DPkg::Lock::Timeout=*) timeout=${arg#*=} ;; esac
done
held() {  # held FILE: the lock is held now; counts the try
  local n
  n=$(cat "$FAKE_APT/$1" 2>/dev/null || echo 0)
  [ "$n" = forever ] && return 0
  ((n > 0)) || return 1
  echo $((n - 1)) >"$FAKE_APT/$1"
}
case " $* " in
  *" update "*)
    if held update-locked; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi
    if [ -e "$FAKE_APT/update-fails" ]; then
      echo "E: The repository 'http://deb.example.org/debian bookworm Release' does not have a Release file." >&2
      exit 100
    fi
    echo "Reading package lists..."
    ;;
  *" install "*)
    if held archives-locked; then
      echo "E: Could not get lock /var/cache/apt/archives/lock. It is held by process 4444 (apt-get)" >&2
      echo "E: Unable to lock directory /var/cache/apt/archives/" >&2
      exit 100
    fi
    waited=0
    while held install-locked; do
      line="Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr)"
      if ((waited >= timeout)); then
        echo "E: $line" >&2
        echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
        exit 100
      fi
      echo "Waiting for cache lock: $line..."
      waited=$((waited + 1))
    done
    echo "Reading package lists..."
    echo "Setting up the packages"
    ;;
esac
SH
cat >"$work/bin/sleep" <<'SH'
#!/usr/bin/env bash
echo "sleep $*" >>"$FAKE_APT/calls"
SH
chmod +x "$work/bin/"*

cases=0
# run NAME OPTIONS PACKAGE:ARCH[=STATUS]... [-- LOCK_FILE=VALUE...]: runs
# deps.sh OPTIONS with those packages installed (or in STATUS: "config-files"
# for removed ones), the lock files set, and this architecture and $foreign
# known to dpkg. Leaves its status in $status, its output in $dir/out and
# $dir/err, and apt-get's calls in $dir/apt/calls.
run() {
  local name=$1 options=$2 entry package arch state
  shift 2
  cases=$((cases + 1))
  case_name=$name
  dir=$work/$cases
  mkdir -p "$dir/db/info" "$dir/db/updates" "$dir/apt"
  : >"$dir/db/available"
  : >"$dir/db/status"
  : >"$dir/apt/calls"
  printf '%s\n%s\n' "$native" "$foreign" >"$dir/db/arch"
  while (($#)) && [ "$1" != -- ]; do
    entry=$1
    shift
    state=installed
    [[ $entry != *=* ]] || { state=${entry#*=}; entry=${entry%=*}; }
    package=${entry%%:*} arch=${entry#*:}
    case $state in
      installed) state='install ok installed' ;;
      config-files) state='deinstall ok config-files' ;;
    esac
    printf 'Package: %s\nStatus: %s\nPriority: optional\nSection: libdevel\nMaintainer: T <t@example.org>
Architecture: %s\nMulti-Arch: %s\nVersion: 1\nDescription: test\n\n' \
      "$package" "$state" "$arch" "$([ "$arch" = all ] && echo foreign || echo same)" >>"$dir/db/status"
  done
  (($# == 0)) || shift
  for entry in "$@"; do echo "${entry#*=}" >"$dir/apt/${entry%%=*}"; done
  status=0
  # deps.sh's own options are words.
  PATH=$work/bin:$PATH DPKG_ADMINDIR=$dir/db FAKE_APT=$dir/apt KORVU_APT_LOCK_WAIT=30 \
    bash "$source_dir/scripts/deps.sh" $options >"$dir/out" 2>"$dir/err" </dev/null || status=$?
}
# asked PACKAGE: apt-get install was asked for PACKAGE.
asked() {
  awk -v p="$1" '$1 == "install" { for (i = 1; i <= NF; i++) if ($i == p) found = 1 }
    END { exit !found }' "$dir/apt/calls"
}
calls() { grep -c "^$1" "$dir/apt/calls" || true; }
expect_status() {
  [ "$status" = "$1" ] || fail "$case_name: status $status, not $1; stderr: $(tail -n 3 "$dir/err")"
}

# Which copy counts: the native one, or one for all architectures; a
# package name:arch asks for that architecture's.
while IFS='|' read -r name options installed want_asked want_not_asked; do
  # The packages are words.
  run "$name" "$options" $installed
  expect_status 0
  for p in $want_asked; do asked "$p" || fail "$name: $p was not installed; apt-get: $(cat "$dir/apt/calls")"; done
  for p in $want_not_asked; do ! asked "$p" || fail "$name: $p was installed again"; done
done <<TABLE
a copy of another architecture alone||libre2-dev:$foreign|libre2-dev|
the native copy beside another architecture's||libre2-dev:$native libre2-dev:$foreign||libre2-dev
a package for all architectures||nlohmann-json3-dev:all||nlohmann-json3-dev
a package removed, its configuration kept||libre2-dev:$native=config-files|libre2-dev|
the cross packages: the native copy serves no other architecture|--cross|libre2-dev:$native|libre2-dev:arm64 libre2-dev:armhf|
the cross packages, installed|--cross|libre2-dev:arm64 libre2-dev:armhf libre2-dev:$native||libre2-dev:arm64 libre2-dev:armhf
TABLE

# A foreign architecture of a cross package is added before apt runs.
run "the cross packages' architectures" --cross
expect_status 0
grep -qx arm64 "$dir/db/arch" && grep -qx armhf "$dir/db/arch" ||
  fail "$case_name: dpkg's architectures are $(tr '\n' ' ' <"$dir/db/arch")"

# apt's locks.
run "the package lists' lock held for three tries" "" -- update-locked=3
expect_status 0
[ "$(calls update)" = 4 ] && [ "$(calls sleep)" = 3 ] && [ "$(calls install)" = 1 ] ||
  fail "$case_name: apt-get and sleep were called so: $(tr '\n' ';' <"$dir/apt/calls")"
[ "$(grep -c 'waiting' "$dir/err")" = 1 ] &&
  grep -q '^deps.sh: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get); waiting' "$dir/err" ||
  fail "$case_name: not one line that says it waits: $(cat "$dir/err")"

run "the package lists' lock held for good" "" -- update-locked=forever
[ "$status" != 0 ] || fail "$case_name: status 0"
! asked libre2-dev || fail "$case_name: apt-get install ran"
# KORVU_APT_LOCK_WAIT, in tries 5 s apart.
[ "$(calls sleep)" = 6 ] || fail "$case_name: $(calls sleep) waits, not 6"
[ "$(grep -c 'waiting' "$dir/err")" = 1 ] && tail -n 2 "$dir/err" | grep -q '^E: Could not get lock' ||
  fail "$case_name: stderr ends $(tail -n 3 "$dir/err")"

run "another failure of apt-get update" "" -- update-fails=1
[ "$status" = 100 ] || fail "$case_name: status $status, not apt's 100"
[ "$(calls update)" = 1 ] && [ "$(calls sleep)" = 0 ] && ! asked libre2-dev ||
  fail "$case_name: apt-get and sleep were called so: $(tr '\n' ';' <"$dir/apt/calls")"
grep -q 'does not have a Release file' "$dir/err" || fail "$case_name: apt's error was not shown"

run "dpkg's lock held by the daily upgrade for three seconds" "" -- install-locked=3
expect_status 0
grep -q -- '-o DPkg::Lock::Timeout=30 ' "$dir/apt/calls" || fail "$case_name: apt-get install was not asked to wait"
[ "$(grep -c 'lock' "$dir/out")" = 1 ] &&
  grep -q '^deps.sh: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr); waiting' "$dir/out" ||
  fail "$case_name: not one line that says it waits: $(cat "$dir/out")"
grep -q '^Setting up' "$dir/out" || fail "$case_name: apt's own output was lost"

# An apt that downloads the daily upgrades holds the download directory's
# lock, which apt-get install gives up on at once, whatever its timeout.
run "the download directory's lock held for two tries" "" -- archives-locked=2
expect_status 0
[ "$(calls install)" = 3 ] && [ "$(calls sleep)" = 2 ] ||
  fail "$case_name: apt-get and sleep were called so: $(tr '\n' ';' <"$dir/apt/calls")"
[ "$(grep -c 'waiting' "$dir/err")" = 1 ] &&
  grep -q '^deps.sh: Could not get lock /var/cache/apt/archives/lock. It is held by process 4444 (apt-get); waiting' "$dir/err" ||
  fail "$case_name: not one line that says it waits: $(cat "$dir/err")"
grep -q '^Setting up' "$dir/out" || fail "$case_name: apt's own output was lost"

echo "$cases cases"
finish deps_test
