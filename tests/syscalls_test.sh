#!/usr/bin/env bash
# Runs the real korvu for two update cycles under `strace -f` against the
# local stand-ins (tests/sandbox.sh) and checks that every system call it
# makes, in every thread, is one that the unit's SystemCallFilter= allows:
# @system-service less @privileged and @resources, each set expanded by
# `systemd-analyze syscall-filter`; and that every socket() it opens is of a
# family that RestrictAddressFamilies= allows. Besides the A record it keeps
# an AAAA record whose address it reads from an interface (netlink), sends
# the change to a webhook from the notifications' thread, and it
# tells a service manager its state (NOTIFY_SOCKET, as systemd sets it for a
# Type=notify unit), so that sd_notify runs under the filter too. Needs root
# (the sandbox's namespace).
#
# Usage: syscalls_test.sh SOURCE_DIR KORVU PYTHON
set -euo pipefail
source_dir=$1
korvu=$2
python=$3
# CTest names the emulator that runs a cross build's programs.
if [ -n "${KORVU_TEST_EMULATOR:-}" ]; then
  echo "syscalls_test: skipped: under $KORVU_TEST_EMULATOR, strace would see the emulator's system calls, not korvu's"
  exit 77
fi
work=$(mktemp -d)
pgid=
listener=
cleanup() {
  [ -n "$pgid" ] && kill -TERM -- "-$pgid" 2>/dev/null || true
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The filter as the unit writes it: the first line allows, the second denies.
unit=$source_dir/packaging/korvu.service
allow=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit")
deny=$(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit")
[ -n "$allow" ] && [ -n "$deny" ] || {
  echo "syscalls_test: the unit has no allow and deny SystemCallFilter= lines" >&2
  exit 1
}

bash "$source_dir/tests/make_ca.sh" "$work" dnsapi.cn api.ipify.org notify.example
source "$source_dir/tests/packaging_lib.sh"
write_scenario "$work" "$work/korvu.ini"
# The AAAA entry takes the loopback interface's global address, which its
# record already holds: a listing, and no update.
"$python" - "$work/dnspod.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
records = state["domains"]["example.com"]["records"]
records.append(dict(records[0], id="102", type="AAAA", value="2001:db8::7"))
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"))
PY
sed -i 's/^\[common\]$/[common]\nipv6_interface = lo/' "$work/korvu.ini"
printf '[domain<2>]\ndomain = example.com\nprefix = www\ntype = AAAA\n' >>"$work/korvu.ini"
# The change goes out as a notification, from the sender's own thread.
printf '[notify<1>]\ntype = webhook\nurl = https://notify.example/hook\n' >>"$work/korvu.ini"
echo '{}' >"$work/notify.json"
families=$(sed -n 's/^RestrictAddressFamilies=\(.*\)/\1/p' "$unit")
[ -n "$families" ] || {
  echo "syscalls_test: the unit has no RestrictAddressFamilies= line" >&2
  exit 1
}

# Where a service manager would listen: each message korvu sends is kept, and
# a descriptor that comes with one is closed, as systemd does.
"$python" - "$work/notify.sock" "$work/notify.out" <<'PY' &
import os, socket, sys
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind(sys.argv[1])
with open(sys.argv[2], "w", encoding="utf-8") as out:
    while True:
        data, fds, _, _ = socket.recv_fds(listener, 4096, 8)
        for fd in fds:
            os.close(fd)
        out.write(data.decode("utf-8", "replace") + "\n")
        out.flush()
PY
listener=$!
for _ in $(seq 100); do
  [ -S "$work/notify.sock" ] && break
  sleep 0.05
done

# The first cycle updates the record, the second (30 s later) finds nothing
# changed.
NOTIFY_SOCKET=$work/notify.sock SANDBOX_PYTHON=$python SANDBOX_LO_IPV6=2001:db8::7 setsid bash "$source_dir/tests/sandbox.sh" "$(command -v strace)" "$work" \
  -f -qq -o "$work/strace.out" "$korvu" -c "$work/korvu.ini" >"$work/korvu.out" 2>"$work/korvu.err" &
pgid=$!
for _ in $(seq 600); do
  grep -q '没有变化' "$work/korvu.err" 2>/dev/null && break
  sleep 0.1
done
kill -TERM -- "-$pgid" 2>/dev/null || true
wait "$pgid" 2>/dev/null || true
pgid=
if ! grep -q '"service": "webhook"' "$work/notify.log" 2>/dev/null; then
  echo "syscalls_test: no notification reached the webhook; korvu's standard error:" >&2
  cat "$work/korvu.err" >&2
  exit 1
fi
if ! grep -q '2001:db8::7，域名记录：www.example.com，刷新成功' "$work/korvu.err" ||
  ! grep -q '203.0.113.7，域名记录：www.example.com，刷新成功' "$work/korvu.err" ||
  ! grep -q '没有变化' "$work/korvu.err"; then
  echo "syscalls_test: korvu did not run two cycles; its standard error:" >&2
  cat "$work/korvu.err" >&2
  exit 1
fi

for said in READY=1 WATCHDOG=1 'STATUS=A 203.0.113.7 (1 record) · AAAA 2001:db8::7 (1 record)'; do
  grep -qF "$said" "$work/notify.out" || {
    echo "syscalls_test: korvu never told the service manager $said; it said:" >&2
    cat "$work/notify.out" >&2
    exit 1
  }
done

"$python" - "$work/strace.out" "$allow" "$deny" "$families" <<'PY'
import re
import subprocess
import sys

trace, allow, deny = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
families = set(sys.argv[4].split())

# Every group of `systemd-analyze syscall-filter`: a line "@name" at the left
# margin, then its members indented, which may name other groups.
groups, current = {}, None
listing = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                         capture_output=True, text=True).stdout
for line in listing.splitlines():
    if line.startswith("@"):
        current = groups.setdefault(line.strip(), [])
    elif not line.strip() or not line.startswith(" "):
        current = None
    elif current is not None and not line.strip().startswith("#"):
        current.append(line.strip())


def expand(names, seen=()):
    calls = set()
    for name in names:
        if name.startswith("@"):
            if name not in seen:
                calls |= expand(groups[name], seen + (name,))
        else:
            calls.add(name)
    return calls


allowed = expand(allow) - expand(deny)
# The sets are read right: ordinary calls are in, privileged ones out.
for name, expected in [("read", True), ("connect", True), ("clone3", True),
                       ("reboot", False), ("chown", False), ("setrlimit", False)]:
    if (name in allowed) != expected:
        sys.exit(f"FAIL: the filter as read {'denies' if expected else 'allows'} {name}")
used = {}
opened = set()
for line in open(trace, encoding="utf-8", errors="replace"):
    m = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
    if m:
        used[m.group(1)] = used.get(m.group(1), 0) + 1
    m = re.match(r"\d+\s+socket\((AF_[A-Z0-9]+)", line)
    if m:
        opened.add(m.group(1))
print("socket families:", " ".join(sorted(opened)), "; the unit allows:", " ".join(sorted(families)))
if "AF_NETLINK" not in opened:
    sys.exit("FAIL: korvu never read the interface's addresses (no AF_NETLINK socket)")
for family in sorted(opened - families):
    print(f"FAIL: korvu opens an {family} socket, which RestrictAddressFamilies= refuses")
if opened - families:
    sys.exit(1)
print(f"{len(used)} distinct system calls, {sum(used.values())} calls; "
      f"{len(allowed)} allowed by the filter")
denied = sorted(set(used) - allowed)
if not used or denied:
    for name in denied:
        print(f"FAIL: korvu calls {name} ({used[name]} times), which the filter denies")
    sys.exit(1)
print("syscalls:", " ".join(sorted(used)))
PY
echo "syscalls_test: passed"
