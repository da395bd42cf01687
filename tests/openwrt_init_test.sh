#!/usr/bin/env bash
# The OpenWrt service (packaging/openwrt/korvu.init), run against a stand-in
# of OpenWrt's rc.common and procd helpers that records what the script asks
# procd for:
#   - the script is valid sh;
#   - with a file that korvu has work in, one instance: korvu in the
#     foreground with -c, as the user korvu, respawned after a crash, its
#     output to the system log, restarted on reload when the file changed,
#     time to finish on a stop, and the router's time zone (/etc/TZ) as TZ;
#   - with a file that gives korvu nothing to do (the template as shipped,
#     half a credential, no complete domain section), no instance at all, so
#     that procd never starts korvu only to see it end, and one log line
#     that says what to do. The real korvu agrees with the script on each
#     case: it ends at once where the script starts nothing (status 0, or 2
#     for a file it refuses), and runs where the script starts it.
#
# Usage: openwrt_init_test.sh SOURCE_DIR KORVU
set -euo pipefail
source_dir=$1 korvu=$2
source "$(dirname "$0")/packaging_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

init=$source_dir/packaging/openwrt/korvu.init
sh -n "$init" || fail "korvu.init is not valid sh"

# rc.common's stand-in: the procd helpers print what they are given; the
# script's file is the test's.
cat >"$work/rc.common" <<'SH'
procd_open_instance() { echo "open"; }
procd_set_param() { echo "param $*"; }
procd_close_instance() { echo "close"; }
logger() { echo "logger $*"; }
. "$1"
CONF=$2
TZFILE=$3
start_service
SH

# The template as the package ships it.
bash "$source_dir/scripts/openwrt_template.sh" >"$work/template.ini"
grep -qiE 'systemctl|journalctl' "$work/template.ini" && fail "the OpenWrt template speaks of systemd"

record='[domain<1>]\ndomain = example.com\nprefix = www\n'
# case NAME STARTS FILE_TEXT: STARTS is yes when korvu has work in the file.
check() {
  local name=$1 starts=$2 file=$work/$1.ini out status=0
  [ -n "${3:-}" ] && printf "$3" >"$file"
  out=$(sh "$work/rc.common" "$init" "$file" "$work/TZ" 2>&1) || fail "$name: the script failed: $out"
  if [ "$starts" = yes ]; then
    local want
    want=$(printf '%s\n' open "param command /usr/sbin/korvu -c $file" "param env TZ=CST-8" \
      "param user korvu" \
      "param respawn 3600 5 5" "param stdout 1" "param stderr 1" "param file $file" \
      "param term_timeout 10" close)
    [ "$out" = "$want" ] || fail "$name: procd was asked for
$out
not
$want"
  else
    [[ $out == "logger -t korvu nothing to do until $file holds a token and a domain section; then: service korvu start" ]] ||
      fail "$name: procd was asked for '$out', not nothing"
  fi
  # korvu's own answer: nothing to do ends it at once with status 0; with
  # work it runs (here, against no network) until stopped.
  timeout 3 "$korvu" -c "$file" >/dev/null 2>&1 || status=$?
  if [ "$starts" = yes ] && [ "$status" != 124 ]; then
    fail "$name: the script starts korvu, which ends at once (status $status)"
  elif [ "$starts" = no ] && [ "$status" != 0 ] && [ "$status" != 2 ]; then
    fail "$name: the script starts nothing, but korvu has work (status $status)"
  fi
}
# The router's time zone as OpenWrt writes it, with a line's end.
printf 'CST-8\n' >"$work/TZ"
cp "$work/template.ini" "$work/template-copy.ini"
check template-copy no
check token yes "[common]\nid = 1\ntoken = t\n$record"
check api-key yes "[common]\nsecret_id = AKID\nsecret_key = k\n$record"
check spaced yes "[common]\n  id=1\n\ttoken = t \n[domain<home>]\n prefix = @\n domain = example.com\n"
check no-token no "[common]\nid = 1\ntoken =\n$record"
check commented no "[common]\nid = 1\n# token = t\n$record"
check half-key no "[common]\nsecret_id = AKID\n$record"
check no-prefix no "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = example.com\n"
check other-section no "[common]\nid = 1\ntoken = t\n[notify<x>]\ndomain = example.com\nprefix = www\n"
check missing no
# Without /etc/TZ (an image that never set one) korvu keeps UTC, as the
# system does: no TZ is set.
rm "$work/TZ"
out=$(sh "$work/rc.common" "$init" "$work/token.ini" "$work/TZ" 2>&1)
[[ $out != *"param env"* ]] || fail "no time zone: procd was asked for $out"
finish openwrt_init_test
