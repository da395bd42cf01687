#!/usr/bin/env bash
# Builds korvu and quirel three times (plain with warnings as errors,
# ASan+UBSan, TSan) and runs every test in each build; checks the format;
# then runs each fuzz target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test

jobs=$(nproc)
# Tests mostly wait on servers and time-outs, so run more of them than cores.
test_jobs=$((jobs * 3))

build() {  # build <dir> <cmake args...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKORVU_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== format"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

for variant in plain address thread; do
  echo "== build and test: $variant"
  case $variant in
    plain) build build/ci-plain ;;
    *) build "build/ci-$variant" -DKORVU_SANITIZE=$variant -DKORVU_BUILD_BENCHMARKS=OFF ;;
  esac
  ctest --test-dir "build/ci-$variant" --output-on-failure -j "$test_jobs"
done

echo "== fuzz: each target for a minute"
cmake -S . -B build/ci-fuzz -DKORVU_WERROR=ON -DKORVU_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build/ci-fuzz -j "$jobs" --target korvu_fuzz_targets
bash scripts/fuzz.sh build/ci-fuzz 60
