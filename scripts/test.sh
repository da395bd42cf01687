#!/usr/bin/env bash
# Builds korvu and quirel and runs every test, stage by stage:
#   format    the format check (clang-format 14)
#   plain     a plain build with warnings as errors and the whole suite
#             (with the Debian 12 amd64 packages, built and installed in
#             clean roots)
#   address   an ASan+UBSan build and the whole suite
#   thread    a TSan build and the whole suite
#   fuzz      each fuzz target for a minute
#   arm64     a cross build for arm64 and the whole suite under qemu-user
#   armhf     quirel's tests cross-built for armhf (32-bit), run under qemu-user
#   trixie    the whole plain suite in a clean Debian 13 amd64 root (g++ 14)
#   packages  the Debian 13 packages: amd64 built, checked and installed in
#             a clean root of its own; arm64 and armhf built and checked
#   arm64-install
#             the Debian 13 arm64 package installed in a clean arm64 root
#             under qemu-user, and one update cycle run there
#
#   bash scripts/test.sh             every stage but arm64-install, in this order
#   bash scripts/test.sh arm64 ...   the stages named
#
# arm64-install stays out of the default run for CI's time: on a machine
# without the cached roots, making the arm64 root (debootstrap's second stage
# under emulation) and installing into it take about 20 minutes, most of it
# in programs that only the emulator makes slow. What can differ by
# architecture in the package (its Depends, its files, lintian) is checked
# by the packages stage; the arm64 binary itself by the arm64 stage.
#
# The Debian roots are made once and cached (scripts/debian_root.sh); on a
# machine without them, they are made in the background while the first
# stages build.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(format plain address thread fuzz arm64 armhf trixie packages)
known=("${all[@]}" arm64-install)
stages=("$@")
((${#stages[@]})) || stages=("${all[@]}")
for stage in "${stages[@]}"; do
  [[ " ${known[*]} " == *" $stage "* ]] || {
    echo "test.sh: unknown stage '$stage' (known: ${known[*]})" >&2
    exit 2
  }
done
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }
bash scripts/deps.sh --test
source scripts/debian_root.sh

jobs=$(nproc)
# Tests mostly wait on servers and time-outs, so run more of them than cores.
test_jobs=$((jobs * 3))
# Under emulation each test takes many times the processor time: fewer at
# once, and on a machine that nothing else keeps busy (the roots that are made
# in the background are waited for). A test that fails under emulation runs
# once more, as time limits meant for native speed can fail it; one that
# fails twice fails the stage.
emulated_jobs=$(((jobs * 3 + 1) / 2))
emulated_ctest=(--output-on-failure -j "$emulated_jobs" --repeat until-pass:2)
mkdir -p build

# The roots that the stages need, made in the background: downloading and
# unpacking packages overlaps with the builds.
roots_pid=
if wants plain || wants trixie || wants packages; then
  bash scripts/debian_root.sh --ci >build/ci-roots.log 2>&1 &
  roots_pid=$!
fi
roots_ready() {
  [ -n "$roots_pid" ] || return 0
  wait "$roots_pid" || {
    echo "making the Debian roots failed:" >&2
    cat build/ci-roots.log >&2
    exit 1
  }
  roots_pid=
}

# Nothing here runs a debugger, and debug information is about a third of
# the compiler's time: the builds that run the suite are optimized as usual
# and carry none. The sanitizer builds keep line tables, so that their
# reports name file and line.
no_debug=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
line_tables=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

build() {  # build <dir> <cmake args...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKORVU_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# cross <arch>: the cross build's toolchain file, once the compiler, the
# architecture's libraries and its emulator are known to be there.
cross() {
  local arch=$1 tri missing=()
  tri=$(triplet "$arch")
  command -v "$tri-g++" >/dev/null || missing+=("g++-$tri")
  for p in pkg-config libre2-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev; do
    dpkg-query -W -f='${Status}' "$p:$arch" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p:$arch")
  done
  if ((${#missing[@]})); then
    echo "the $arch cross build needs: ${missing[*]} (dpkg --add-architecture $arch; bash scripts/deps.sh --cross)" >&2
    exit 1
  fi
  need_emulation "$arch" || exit 1
  echo "cmake/toolchain/$tri.cmake"
}

for stage in "${stages[@]}"; do
  SECONDS=0
  case $stage in
    format)
      echo "== format"
      git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
      ;;
    plain | address | thread)
      echo "== build and test: $stage"
      case $stage in
        plain) build build/ci-plain "${no_debug[@]}" ;;
        *) build "build/ci-$stage" "${line_tables[@]}" -DKORVU_SANITIZE=$stage -DKORVU_BUILD_BENCHMARKS=OFF ;;
      esac
      ctest --test-dir "build/ci-$stage" --output-on-failure -j "$test_jobs"
      ;;
    fuzz)
      echo "== fuzz: each target for a minute"
      cmake -S . -B build/ci-fuzz -DKORVU_WERROR=ON -DKORVU_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
      cmake --build build/ci-fuzz -j "$jobs" --target korvu_fuzz_targets
      bash scripts/fuzz.sh build/ci-fuzz 60
      ;;
    arm64)
      echo "== arm64: cross build, the whole suite under qemu-user"
      toolchain=$(cross arm64)
      build build/ci-arm64 "${no_debug[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKORVU_BUILD_BENCHMARKS=OFF
      roots_ready
      ctest --test-dir build/ci-arm64 "${emulated_ctest[@]}"
      ;;
    armhf)
      # korvu itself is built for armhf once, by the packages stage.
      echo "== armhf: cross build of quirel's tests, run under qemu-user"
      toolchain=$(cross armhf)
      cmake -S . -B build/ci-armhf -DKORVU_WERROR=ON "${no_debug[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DKORVU_BUILD_BENCHMARKS=OFF >/dev/null
      cmake --build build/ci-armhf -j "$jobs" --target quirel_test quirel_wide_test
      roots_ready
      ctest --test-dir build/ci-armhf "${emulated_ctest[@]}" -L quirel
      ;;
    trixie)
      echo "== trixie: the whole plain suite in a Debian 13 amd64 root"
      roots_ready
      bash scripts/in_release.sh trixie build/ci-trixie -- bash -c "
        cmake -S /src -B /build -DKORVU_WERROR=ON ${no_debug[*]@Q} -DKORVU_BUILD_BENCHMARKS=OFF >/dev/null &&
        cmake --build /build -j $jobs &&
        ctest --test-dir /build --output-on-failure -j $test_jobs -E '^packaging\\.deb\$'"
      ;;
    packages)
      echo "== packages: Debian 13, amd64, arm64 and armhf"
      roots_ready
      bash tests/package_test.sh . build/ci-packages python3 trixie amd64
      bash tests/package_test.sh . build/ci-packages python3 trixie arm64 check
      bash tests/package_test.sh . build/ci-packages python3 trixie armhf
      ;;
    arm64-install)
      echo "== arm64-install: the Debian 13 arm64 package in a clean arm64 root"
      need_emulation arm64 || exit 1
      roots_ready
      bash tests/package_test.sh . build/ci-packages python3 trixie arm64 install
      ;;
  esac
  echo "== $stage: ${SECONDS} s"
done
roots_ready
