#!/usr/bin/env bash
# Builds korvu and runs it.
#
#   bash scripts/run.sh -c path/to/korvu.ini   run korvu with your configuration (a relative
#                                              path is taken from the working directory)
#   bash scripts/run.sh                        a one-minute demo, no account needed
#
# The demo runs the real korvu, unchanged, in a private network namespace
# against local stand-ins of DNSPod's API and of the IPv4 and IPv6
# address-echo services, keeps two A records and an AAAA record, changes the
# "public" addresses between two update cycles, then stops all it started. It
# needs root (for the namespace).
set -euo pipefail
# korvu runs in the caller's working directory, from which a relative -c
# path is meant; the build runs in the source tree.
caller=$PWD
cd "$(dirname "$0")/.."

if (($#)); then bash scripts/deps.sh; else bash scripts/deps.sh --demo; fi
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVU_BUILD_TESTS=OFF \
  -DKORVU_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target korvu >/dev/null
korvu=$PWD/build/release/korvu/korvu

if (($#)); then
  cd "$caller"
  exec "$korvu" "$@"
fi

work=$(mktemp -d /tmp/korvu-demo-XXXXXX)
pgid=
cleanup() {
  [ -n "$pgid" ] && kill -TERM -- "-$pgid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash tests/make_ca.sh "$work" dnsapi.cn api.ipify.org api6.ipify.org
record() {  # record ID NAME VALUE [TYPE]
  printf '{"id": "%s", "ttl": "600", "value": "%s", "enabled": "1", "status": "enable",
    "updated_on": "2026-01-01 12:00:00", "name": "%s", "line": "默认", "line_id": "0",
    "type": "%s", "weight": null, "monitor_status": "", "remark": "", "use_aqb": "no", "mx": "0"}' \
    "$1" "$3" "$2" "${4:-A}"
}
cat >"$work/dnspod.json" <<JSON
{"login_token": "123456,demo-token",
 "domains": {"example.com": {"records": [$(record 101 www 198.51.100.1), $(record 102 home 198.51.100.1),
   $(record 103 www 2001:db8::1 AAAA)]}}}
JSON
cat >"$work/korvu.ini" <<'INI'
[common]
id = 123456
token = demo-token

[domain<1>]
domain = example.com
prefix = www

[domain<2>]
domain = example.com
prefix = home

[domain<3>]
domain = example.com
prefix = www
type = AAAA
INI
printf '203.0.113.7\n' >"$work/echo.txt"
printf '2001:db8:1::7\n' >"$work/echo6.txt"

echo "demo: korvu -c korvu.ini, against local stand-ins; the public addresses are 203.0.113.7" \
  "and 2001:db8:1::7" >&2
setsid bash tests/sandbox.sh "$korvu" "$work" -c "$work/korvu.ini" &
pgid=$!
sleep 15
echo "demo: the public addresses change to 198.51.100.23 and 2001:db8:2::7; the next cycle is" \
  "due 30 s after the first" >&2
printf '198.51.100.23\n' >"$work/echo.txt"
printf '2001:db8:2::7\n' >"$work/echo6.txt"
# All three records updated twice: a list and an update request each time.
for _ in $(seq 300); do
  [ "$(wc -l <"$work/dnspod.log" 2>/dev/null || echo 0)" -ge 12 ] && break
  sleep 0.1
done
sleep 0.5
echo "demo: what the DNSPod stand-in received:" >&2
python3 - "$work/dnspod.log" <<'PY' >&2
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    request = json.loads(line)
    print("  POST", request["path"], request["body"].replace("demo-token", "<token>"))
PY
echo "demo: the records the DNSPod stand-in holds now:" >&2
python3 - "$work/dnspod.json" <<'PY' >&2
import json, sys
for record in json.load(open(sys.argv[1], encoding="utf-8"))["domains"]["example.com"]["records"]:
    print("  %-5s %-5s %s" % (record["name"], record["type"], record["value"]))
PY
echo "demo: done. Real use: build/release/korvu/korvu -c path/to/korvu.ini" >&2
