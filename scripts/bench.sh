#!/usr/bin/env bash
# Builds an optimised tree and runs korvu's and quirel's benchmarks:
#   bash scripts/bench.sh            all of them
#   bash scripts/bench.sh quirel     only bench/quirel_bench (likewise http, dnspod, updater, api3,
#                                    interface, notify)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j "$(nproc)" --target quirel_bench http_bench dnspod_bench updater_bench \
  api3_bench interface_bench notify_bench korvu
for name in "${@:-quirel http dnspod updater api3 interface notify}"; do
  for b in $name; do
    echo "== ${b}_bench"
    "build/bench/bench/${b}_bench"
  done
done
