#!/usr/bin/env bash
# RssAnon and threads of the idle korvu, side by side in one run: a file with
# one A entry, the same with an AAAA entry of the same name from the IPv6 echo
# list, and from an interface (ipv6_interface = lo), and the A file with two
# notification channels (a webhook and a WeCom bot, at the stand-in of the
# services). Each runs the real executable in its own sandbox
# (tests/sandbox.sh) for two cycles and a bit, with records that already hold
# the addresses, so that no message is sent; and once more with a WeCom bot
# and a signed DingTalk robot that each deliver the change of the first cycle,
# to show what a delivery leaves behind. Beside them runs bench/bare_client.cc,
# a bare libcurl program making the plain A run's exchanges, and each run's
# RssAnon is also given as a multiple of that yardstick's. A second executable
# (the static build's, say) runs the A file and the interface file beside
# them, in the same run. Needs root and a C++ compiler.
#
# Usage: bench/footprint.sh [KORVU [OTHER_KORVU]]   (default build/dev/korvu/korvu)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
korvu=${1:-$src/build/dev/korvu/korvu}
other=${2:-}
source "$src/tests/packaging_lib.sh"
works=()
groups=()
cleanup() {
  local g
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  rm -rf "${works[@]}"
}
trap cleanup EXIT

bare=$(mktemp -d /tmp/korvu-footprint-XXXXXX)
works+=("$bare")
c++ -O2 -o "$bare/bare_client" "$src/bench/bare_client.cc" -lcurl

# start NAME COMMON_LINE DOMAIN_TEXT LO_IPV6 [HELD [EXECUTABLE]]: prints
# "PID WORK NAME". HELD is what the A record holds at the start (203.0.113.7,
# the address, by default); EXECUTABLE is the korvu that runs ($korvu by
# default).
start() {
  local w
  w=$(mktemp -d /tmp/korvu-footprint-XXXXXX)
  bash "$src/tests/make_ca.sh" "$w" dnsapi.cn api.ipify.org api6.ipify.org notify.example \
    >/dev/null 2>&1
  echo '{"wecom_key": "k", "dingtalk_token": "t", "dingtalk_secret": "SECk"}' >"$w/notify.json"
  write_scenario "$w" "$w/korvu.ini"
  python3 - "$w/dnspod.json" "${5:-203.0.113.7}" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
records = state["domains"]["example.com"]["records"]
records[0]["value"] = sys.argv[2]
records.append(dict(records[0], id="102", type="AAAA", value="2001:db8::7"))
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"))
PY
  printf '2001:db8::7\n' >"$w/echo6.txt"
  [ -z "$2" ] || sed -i "s/^\[common\]\$/[common]\n$2/" "$w/korvu.ini"
  printf "$3" >>"$w/korvu.ini"
  local program=("${6:-$korvu}" -c "$w/korvu.ini")
  [ "$1" != "bare libcurl" ] || program=("$bare/bare_client")
  SANDBOX_LO_IPV6=$4 setsid bash "$src/tests/sandbox.sh" "${program[@]:0:1}" "$w" \
    "${program[@]:1}" >"$w/out" 2>"$w/err" &
  echo "$! $w $1"
}
aaaa='[domain<2>]\ndomain = example.com\nprefix = www\ntype = AAAA\n'
channels='[notify<1>]\ntype = webhook\nurl = https://notify.example/hook\n'
channels+='[notify<2>]\ntype = wecom\nurl = https://notify.example/cgi-bin/webhook/send?key=k\n'
# A WeCom bot and a signed DingTalk robot that each deliver the one change
# message of the first cycle: what a delivery leaves behind once idle.
delivering='[notify<1>]\ntype = wecom\nurl = https://notify.example/cgi-bin/webhook/send?key=k\n'
delivering+='[notify<2>]\ntype = dingtalk\nurl = https://notify.example/robot/send?access_token=t\n'
delivering+='secret = SECk\n'
runs=("$(start "bare libcurl" "" "" "")" "$(start A "" "" "")"
  "$(start A+AAAA/echo "" "$aaaa" "")"
  "$(start A+AAAA/interface "ipv6_interface = lo" "$aaaa" 2001:db8::7)"
  "$(start A+2channels "" "$channels" "")"
  "$(start A+2channels/delivered "" "$delivering" "" 198.51.100.1)")
if [ -n "$other" ]; then
  runs+=("$(start "A, $other" "" "" "" 203.0.113.7 "$other")"
    "$(start "A+AAAA/interface, $other" "ipv6_interface = lo" "$aaaa" 2001:db8::7 203.0.113.7 \
      "$other")")
fi
for r in "${runs[@]}"; do
  read -r pid work _ <<<"$r"
  groups+=("$pid")
  works+=("$work")
done
sleep 75
for r in "${runs[@]}"; do
  read -r pid work name <<<"$r"
  rss=$(sed -n 's/^RssAnon:[[:space:]]*//p' "/proc/$pid/status")
  threads=$(ls "/proc/$pid/task" | wc -l)
  rss=${rss% kB}
  base=${base:-$rss}
  delivered=$(grep -c '"verdict": "ok"' "$work/notify.log" 2>/dev/null || true)
  ratio=$(awk -v a="$rss" -v b="$base" 'BEGIN { printf "%.3f", a / b }')
  echo "$name: RssAnon $rss kB (${ratio}x bare libcurl); $threads threads; $(grep -c '没有变化' "$work/err") no-change lines; ${delivered:-0} messages delivered"
done
