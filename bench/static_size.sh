#!/usr/bin/env bash
# What each library takes of the static korvu of ARCH, as scripts/static.sh
# ARCH OUTDIR last built it (build/static-ARCH), and the sizes of the
# stripped executable and of what ships it (bench/static_size.py).
# Needs llvm-nm.
#
# Usage: bench/static_size.sh ARCH [OUTDIR]   (OUTDIR: where static.sh put the
#        archive and packages, build/static-out by default)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: static_size.sh ARCH [OUTDIR]}
out=${2:-build/static-out}
build=build/static-$arch
lib=$(sed -n 's|^MbedTLS_DIR:PATH=\(.*\)/lib/cmake/MbedTLS$|\1/lib|p' "$build/CMakeCache.txt")
k=$build/korvu
python3 bench/static_size.py "$k/korvu" \
  korvu="$k/libkorvu_daemon.a,$k/libkorvu_cycle.a,$k/dnspod/libkorvu_dnspod.a,$k/notify/libkorvu_notify.a,$k/net/libkorvu_net.a,$k/libkorvu_base.a" \
  quirel="$build/quirel/libquirel.a" libcurl="$lib/libcurl.a" \
  mbedTLS="$lib/libmbedtls.a,$lib/libmbedx509.a,$lib/libmbedcrypto.a" zlib="$lib/libz.a" \
  RE2="$lib/libre2.a"
for file in "$out"/korvu-*-linux-"$arch".tar.gz; do
  echo "stripped korvu: $(tar -xzOf "$file" --wildcards '*/korvu' | wc -c) bytes"
  echo "$(basename "$file"): $(stat -c %s "$file") bytes"
done
# The OpenWrt packages of every architecture built, named by theirs.
for file in "$out"/korvu_*.ipk; do
  [ -e "$file" ] && echo "$(basename "$file"): $(stat -c %s "$file") bytes"
done
