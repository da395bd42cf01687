#!/usr/bin/env bash
# Makes a throw-away certificate authority and one server certificate signed
# by it, for the local HTTPS stand-ins of the tests and the demo.
#
# Usage: make_ca.sh DIR [NAME...]
#
# Writes into DIR: ca.pem and ca.key (the CA), certs/ (a hashed directory
# that trusts the CA alone, like /etc/ssl/certs), server.pem and server.key
# (EC P-256, valid for localhost, 127.0.0.1, ::1 and each NAME).
set -euo pipefail
dir=$1
shift
san="DNS:localhost,IP:127.0.0.1,IP:::1"
for name in "$@"; do san+=",DNS:$name"; done

ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -days 3650 -subj /CN=korvu-test-ca \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new "${ec[@]}" -subj /CN=localhost \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$san" >"$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 3650 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
mkdir -p "$dir/certs"
cp "$dir/ca.pem" "$dir/certs/korvu-test-ca.pem"
openssl rehash "$dir/certs"
