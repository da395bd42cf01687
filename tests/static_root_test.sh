#!/usr/bin/env bash
# The static korvu alone in an empty root, as in a container built from
# nothing or on a bare router: the root holds the executable, a CA bundle at
# /etc/ssl/certs/ca-certificates.crt, /etc/hosts, /etc/resolv.conf and its
# configuration, nothing else (no libc, no loader). korvu runs there against
# the local stand-ins in a private network namespace (tests/sandbox.sh) and
# sets an A record from the echo service and an AAAA record from the
# loopback interface's global address, which it reads over netlink. Needs
# root (unshare, chroot).
#
# Usage: static_root_test.sh SOURCE_DIR KORVU [EMULATOR ARGS...]
#   KORVU: the executable, or the archive of scripts/static.sh, whose korvu
#   (the one that ships, stripped) then runs.
#   EMULATOR, a static qemu-user (qemu-aarch64-static -cpu cortex-a53, say),
#   is put into the root beside korvu and runs it there.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
korvu=$2
shift 2
emulator=("$@")
work=$(mktemp -d)
pgid=
cleanup() {
  [ -n "$pgid" ] && kill -TERM -- "-$pgid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "static_root_test: $*" >&2
  [ ! -f "$work/korvu.err" ] || cat "$work/korvu.err" >&2
  exit 1
}

if [[ $korvu == *.tar.gz ]]; then
  mkdir "$work/archive"
  tar -xzf "$korvu" -C "$work/archive" || fail "cannot unpack $korvu"
  korvu=$(echo "$work"/archive/korvu-*/korvu)
  [ -f "$korvu" ] || fail "the archive holds no korvu"
fi
bash "$source_dir/tests/make_ca.sh" "$work" dnsapi.cn api.ipify.org >/dev/null
source "$source_dir/tests/packaging_lib.sh"
root=$work/root
mkdir -p "$root/etc/ssl/certs" "$root/etc/korvu"
write_scenario "$work" "$root/etc/korvu/korvu.ini"
# The AAAA record holds an old address; the interface has the new one.
python3 - "$work/dnspod.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
records = state["domains"]["example.com"]["records"]
records.append(dict(records[0], id="102", type="AAAA", value="2001:db8::1"))
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"))
PY
sed -i 's/^\[common\]$/[common]\nipv6_interface = lo/' "$root/etc/korvu/korvu.ini"
printf '[domain<2>]\ndomain = example.com\nprefix = www\ntype = AAAA\n' >>"$root/etc/korvu/korvu.ini"
chmod 0600 "$root/etc/korvu/korvu.ini"

install -m 0755 "$korvu" "$root/korvu"
cp "$work/ca.pem" "$root/etc/ssl/certs/ca-certificates.crt"
# Names come from /etc/hosts (the sandbox's, copied in when korvu starts);
# the name server named here does not exist.
printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"
run=(/korvu)
if ((${#emulator[@]})); then
  install -m 0755 "$(command -v "${emulator[0]}")" "$root/emulator"
  run=(/emulator "${emulator[@]:1}" /korvu)
fi
[ -z "$(find "$root" -name '*.so*')" ] || fail "the root holds a shared library"
cat >"$work/in-root.sh" <<SH
#!/bin/sh
cp /etc/hosts "$root/etc/hosts"
exec chroot "$root" ${run[*]} "\$@"
SH
chmod +x "$work/in-root.sh"

SANDBOX_LO_IPV6=2001:db8::7 setsid bash "$source_dir/tests/sandbox.sh" "$work/in-root.sh" "$work" \
  -c /etc/korvu/korvu.ini >"$work/korvu.out" 2>"$work/korvu.err" &
pgid=$!
set_a='203.0.113.7，域名记录：www.example.com，刷新成功'
set_aaaa='2001:db8::7，域名记录：www.example.com，刷新成功'
for _ in $(seq 1200); do
  grep -q "$set_a" "$work/korvu.err" 2>/dev/null && grep -q "$set_aaaa" "$work/korvu.err" && break
  kill -0 "$pgid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM -- "-$pgid" 2>/dev/null || true
wait "$pgid" 2>/dev/null || true
pgid=
grep -q "$set_a" "$work/korvu.err" || fail "korvu set no A record in the empty root"
grep -q "$set_aaaa" "$work/korvu.err" || fail "korvu set no AAAA record in the empty root"
python3 - "$work/dnspod.json" <<'PY' || fail "the provider's records are not the new addresses"
import json, sys
records = json.load(open(sys.argv[1], encoding="utf-8"))["domains"]["example.com"]["records"]
values = {r["type"]: r["value"] for r in records if r["name"] == "www"}
sys.exit(values != {"A": "203.0.113.7", "AAAA": "2001:db8::7"})
PY
echo "static_root_test: passed (${emulator[*]:-native})"
