#!/usr/bin/env bash
# Checks the systemd unit as systemd 252 (Debian 12) reads it:
# `systemd-analyze verify` is clean against a staged install, `systemd-analyze
# security --offline=true` rates its exposure at 1.2 or lower, and its start
# order and restart policy are what an operator expects.
#
# Usage: unit_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
unit=$source_dir/packaging/korvu.service
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/packaging_lib.sh"

# The unit as installed, with ExecStart pointing into the staged tree, so
# that verify finds the binary and the manual it names.
DESTDIR=$work/stage cmake --install "$build_dir" --prefix /usr >/dev/null
sed "s#^ExecStart=/usr/sbin/korvu #ExecStart=$work/stage/usr/sbin/korvu #" "$unit" >"$work/korvu.service"
grep -q "^ExecStart=$work/stage/usr/sbin/korvu -c \${CREDENTIALS_DIRECTORY}/korvu.ini\$" "$work/korvu.service" ||
  fail "ExecStart is not '/usr/sbin/korvu -c \${CREDENTIALS_DIRECTORY}/korvu.ini'"

if ! out=$(MANPATH=$work/stage/usr/share/man systemd-analyze verify "$work/korvu.service" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify is not clean:"
  echo "$out" >&2
fi

# Sets $report and $exposure for UNIT_FILE.
exposure_of() {
  report=$(systemd-analyze security --offline=true "$1" 2>&1 || true)
  exposure=$(sed -n "s/^→ Overall exposure level for $(basename "$1"): \([0-9.]*\) .*/\1/p" <<<"$report")
}
# The figure is read right: a unit with no hardening at all rates high.
mkdir "$work/bare"
printf '[Service]\nExecStart=%s\n' "$work/stage/usr/sbin/korvu" >"$work/bare/korvu.service"
exposure_of "$work/bare/korvu.service"
bare=$exposure
awk -v e="${bare:-0}" 'BEGIN { exit !(e >= 9) }' || fail "a bare unit rates ${bare:-nothing}, not 9 or more"
exposure_of "$work/korvu.service"
echo "exposure: ${exposure:-none} (a unit without hardening: ${bare:-none})"
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.2) }'; then
  fail "exposure ${exposure:-unknown} is above 1.2:"
  grep '✗' <<<"$report" >&2 || echo "$report" >&2
fi

# Settings that the figure does not show. Each row: a line the unit must hold.
expected=(
  'After=network-online.target'
  'Wants=network-online.target'
  'ConditionPathExists=/etc/korvu/korvu.ini'
  'Type=notify'
  'WatchdogSec=2min'
  'LoadCredential=korvu.ini:/etc/korvu/korvu.ini'
  'DynamicUser=yes'
  'UMask=0077'
  'Restart=on-failure'
  'RestartPreventExitStatus=2'
  'CapabilityBoundingSet='
  'NoNewPrivileges=yes'
  'ProtectSystem=strict'
  'ProtectProc=invisible'
  'RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX'
  'MemoryDenyWriteExecute=yes'
  'SystemCallArchitectures=native'
  'SystemCallFilter=@system-service'
  'SystemCallFilter=~@privileged @resources'
)
for line in "${expected[@]}"; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks the line: $line"
done
# A restart loop must stay clear of the start limit (5 starts in 10 s): with
# a delay of D seconds at most 1 + 10/D starts fall in 10 s.
delay=$(sed -n 's/^RestartSec=\([0-9]*\)s\?$/\1/p' "$unit")
if [ -z "$delay" ] || [ "$delay" -lt 3 ]; then
  fail "RestartSec=${delay:-unset}: a crash loop could hit the start limit"
fi

finish unit_test
