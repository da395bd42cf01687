#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (cmake -DKORVU_FUZZ=ON
# -DCMAKE_CXX_COMPILER=clang++-16), each for a bounded time, on a copy of its
# seed corpus, so the repository is never written. Any finding (crash,
# failed invariant, leak, time-out, memory blow-up) fails the script; the
# input that caused it is kept in BUILD_DIR/fuzz-findings.
#
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
#   targets: ini address reply api3_reply form (default: all); seconds default to 60.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
targets=("$@")
((${#targets[@]})) || targets=(ini address reply api3_reply form)

findings="$dir/fuzz-findings"
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  cp fuzz/corpus/"$target"/* "$work/$target/"
  log="$work/$target.log"
  if "$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$work/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz $target: $runs inputs in ${seconds}s ($speed/s), corpus $(ls "$work/$target" | wc -l), no finding"
  else
    echo "fuzz $target: FINDING (input kept in $findings)"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
