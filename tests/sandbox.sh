#!/usr/bin/env bash
# Runs korvu, unchanged, against local stand-ins of its two peers inside a
# private network and mount namespace: only loopback exists there, /etc/hosts
# points the API host and the echo host at two loopback addresses, and
# /etc/ssl/certs trusts a test CA alone. Needs root (unshare).
#
# Usage: sandbox.sh KORVU WORKDIR [korvu arguments...]
#
# WORKDIR holds:
#   certs/        hashed directory with the test CA (mounted on /etc/ssl/certs)
#   server.pem    certificate for both host names, signed by that CA
#   server.key    its key
#   dnspod.json   the provider stand-in's state (tests/standins/dnspod.py)
#   echo.txt      what the echo stand-in answers (tests/standins/httpd.py)
#   api3.json     optional: the API 3.0 stand-in's state (tests/standins/api3.py);
#                 without it that stand-in is not started
#   echo6.txt     optional: what an IPv6 echo stand-in on [::1]:443 answers
#                 (echo6.out as echo.out); the IPv4 one is on 127.0.0.3 only
#   notify.json   optional: the state of the notification services' stand-in
#                 (tests/standins/notify.py) at 127.0.0.5:443, which logs to
#                 notify.log; without it that stand-in is not started
# and receives dnspod.log (every request the provider saw), dnspod.out and
# echo.out (the stand-ins' own output; echo.out has a line "REQUEST <hex>" for
# every request the echo service answered), and api3.log and api3.out likewise.
#
# Environment: SANDBOX_API_HOST (dnsapi.cn), SANDBOX_ECHO_HOST (api.ipify.org),
# SANDBOX_API3_HOST (dnspod.tencentcloudapi.com), SANDBOX_ECHO6_HOST
# (api6.ipify.org, at ::1), SANDBOX_NOTIFY_HOST (notify.example),
# SANDBOX_PYTHON (python3), SANDBOX_LO_IPV6: global IPv6 addresses put on the
# loopback interface, for a configuration that reads the address from an
# interface (ipv6_interface = lo), separated by spaces, each "ADDRESS"
# (lifetimes infinite) or "ADDRESS,SECONDS" (that preferred lifetime), and
# SANDBOX_FAKETIME with SANDBOX_CLOCK_RATE: libfaketime's library and a
# factor, with which korvu alone sees its clocks run that many times faster
# (its schedule, sleeps, time limits and log times), while the stand-ins and
# the kernel keep real time. SANDBOX_HTTPS_PROXY: the HTTPS_PROXY korvu is
# given.
#
# Everything it starts stays in its process group: end the group to stop it.
set -euo pipefail

if [ -z "${KORVU_SANDBOX_INSIDE:-}" ]; then
  exec unshare --mount --net --propagation private \
    env KORVU_SANDBOX_INSIDE=1 bash "$0" "$@"
fi

korvu=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
python=${SANDBOX_PYTHON:-python3}
api_host=${SANDBOX_API_HOST:-dnsapi.cn}
echo_host=${SANDBOX_ECHO_HOST:-api.ipify.org}
api3_host=${SANDBOX_API3_HOST:-dnspod.tencentcloudapi.com}
echo6_host=${SANDBOX_ECHO6_HOST:-api6.ipify.org}
notify_host=${SANDBOX_NOTIFY_HOST:-notify.example}

ip link set dev lo up
for entry in ${SANDBOX_LO_IPV6:-}; do
  address=${entry%%,*}
  if [ "$entry" = "$address" ]; then
    ip -6 address add "$address/128" dev lo nodad
  else
    ip -6 address add "$address/128" dev lo nodad preferred_lft "${entry#*,}" valid_lft forever
  fi
done
printf '127.0.0.1 localhost\n127.0.0.2 %s\n127.0.0.3 %s\n127.0.0.4 %s\n127.0.0.5 %s\n::1 %s\n' \
  "$api_host" "$echo_host" "$api3_host" "$notify_host" "$echo6_host" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/certs" /etc/ssl/certs

"$python" "$here/standins/dnspod.py" --host 127.0.0.2 --port 443 \
  --cert "$work/server.pem" --key "$work/server.key" \
  --state "$work/dnspod.json" --log "$work/dnspod.log" >"$work/dnspod.out" 2>&1 &
"$python" "$here/standins/httpd.py" --host 127.0.0.3 --port 443 \
  --cert "$work/server.pem" --key "$work/server.key" \
  --echo-file "$work/echo.txt" --events >"$work/echo.out" 2>&1 &
ready="$work/dnspod.out $work/echo.out"
if [ -f "$work/echo6.txt" ]; then
  "$python" "$here/standins/httpd.py" --host ::1 --port 443 \
    --cert "$work/server.pem" --key "$work/server.key" \
    --echo-file "$work/echo6.txt" --events >"$work/echo6.out" 2>&1 &
  ready="$ready $work/echo6.out"
fi

if [ -e "$work/api3.json" ]; then
  "$python" "$here/standins/api3.py" --host 127.0.0.4 --port 443 \
    --cert "$work/server.pem" --key "$work/server.key" \
    --state "$work/api3.json" --log "$work/api3.log" >"$work/api3.out" 2>&1 &
  ready="$ready $work/api3.out"
fi

if [ -e "$work/notify.json" ]; then
  "$python" "$here/standins/notify.py" --host 127.0.0.5 --port 443 \
    --cert "$work/server.pem" --key "$work/server.key" \
    --state "$work/notify.json" --log "$work/notify.log" >"$work/notify.out" 2>&1 &
  ready="$ready $work/notify.out"
fi

all_ready() {
  local out
  for out in $ready; do grep -q '^READY ' "$out" 2>/dev/null || return 1; done
}
for _ in $(seq 200); do
  all_ready && break
  sleep 0.05
done
if ! all_ready; then
  echo "sandbox: the stand-ins did not start" >&2
  cat $ready >&2
  exit 1
fi

# No proxy from the caller's environment applies in here.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
# but the one a scenario gives korvu.
if [ -n "${SANDBOX_HTTPS_PROXY:-}" ]; then export HTTPS_PROXY="$SANDBOX_HTTPS_PROXY"; fi
if [ -n "${SANDBOX_FAKETIME:-}" ]; then
  export LD_PRELOAD="$SANDBOX_FAKETIME${LD_PRELOAD:+:$LD_PRELOAD}" FAKETIME="+0 x${SANDBOX_CLOCK_RATE:-10}"
  # ASan wants its runtime first among the libraries; this one only
  # replaces the clock functions, which ASan leaves alone.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
fi
exec "$korvu" "$@"
