# Sourced by the packaging tests (install_test.sh, unit_test.sh,
# syscalls_test.sh, package_test.sh, mirror_test.sh): failures counted to the
# end, the one-record scenario that they run korvu against, and what the
# consumer of quirel reads and prints.

failures=0
# fail MESSAGE: notes a failure; the test goes on, so that one run shows all.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# finish NAME: ends the test, with status 1 after any failure.
finish() {
  if ((failures)); then
    echo "$1: $failures failure(s)" >&2
    exit 1
  fi
  echo "$1: passed"
  exit 0
}

# write_scenario WORK CONFIG: the provider stand-in's state in WORK/dnspod.json
# (the record www.example.com, type A, at 198.51.100.1; token
# "123456,test-token"), the echo's answer 203.0.113.7 in WORK/echo.txt, and a
# configuration for that record at CONFIG.
write_scenario() {
  cat >"$1/dnspod.json" <<'JSON'
{"login_token": "123456,test-token",
 "domains": {"example.com": {"records": [{"id": "101", "ttl": "600", "value": "198.51.100.1",
   "enabled": "1", "status": "enable", "updated_on": "2026-01-01 12:00:00", "name": "www",
   "line": "默认", "line_id": "0", "type": "A", "weight": null, "monitor_status": "",
   "remark": "", "use_aqb": "no", "mx": "0"}]}}}
JSON
  printf '203.0.113.7\n' >"$1/echo.txt"
  printf '[common]\nid = 123456\ntoken = test-token\n[domain<1>]\ndomain = example.com\nprefix = www\n' >"$2"
}

# The consumer of quirel (tests/consumer/main.cc) on a configuration like
# korvu's: write_consumer_input FILE writes it, and consumer_output is what
# the consumer must print for it.
write_consumer_input() {
  printf '[common]\ntoken = "s3cret"\n[domain<1>]\ndomain = example.com\nprefix = www\n' >"$1"
}
consumer_output=$'domain<1>: www.example.com\ntoken: s3cret'
