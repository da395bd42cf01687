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

# fuzz TARGET: fuzzes one target on a copy of its seeds; its report lands in
# $work/TARGET.result.
fuzz() {
  local target=$1 log=$work/$1.log runs speed
  mkdir -p "$work/$target"
  cp fuzz/corpus/"$target"/* "$work/$target/"
  if "$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$work/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz $target: $runs inputs in ${seconds}s ($speed/s), corpus $(ls "$work/$target" | wc -l), no finding" \
      >"$work/$target.result"
  else
    { echo "fuzz $target: FINDING (input kept in $findings)"; tail -n 60 "$log"; } >"$work/$target.result"
    return 1
  fi
}

# Each fuzzer keeps one core busy: as many run at once as there are cores.
status=0
running=0
for target in "${targets[@]}"; do
  if ((running >= $(nproc))); then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz "$target" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
for target in "${targets[@]}"; do
  cat "$work/$target.result"
done
exit $status
