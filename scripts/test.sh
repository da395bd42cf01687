#!/usr/bin/env bash
# Builds korvu and quirel and runs their tests, stage by stage (the builds are
# the presets of CMakePresets.json, each in build/<preset>):
#   format    the format check (clang-format 14)
#   quick     the developer build (preset dev: warnings as errors, debug
#             information, no benchmarks) and every test but the soaks, the
#             packaging tests and the slow ones (test preset quick)
#   plain     the build of scripts/run.sh (-O3) with warnings as errors, tests
#             and benchmarks, and the whole suite (with the Debian 12 amd64
#             packages, built and installed in clean roots)
#   address   an ASan+UBSan build (asan) and the whole suite
#   thread    a TSan build (tsan) and the whole suite
#   fuzz      each fuzz target for a minute
#   arm64     a cross build for arm64 and the whole suite under qemu-user
#   armhf     quirel's tests cross-built for armhf (32-bit), run under qemu-user
#   trixie    the whole plain suite in a clean Debian 13 amd64 root (g++ 14)
#   packages  the Debian 13 packages: amd64 built, checked and installed in
#             a clean root of its own; arm64 and armhf built and checked
#   arm64-install
#             the Debian 13 arm64 package installed in a clean arm64 root
#             under qemu-user, and one update cycle run there
#   static    the static x86_64 build (scripts/static.sh: Zig, musl,
#             mbedTLS) and the whole suite natively, but the Debian
#             packaging tests; then its archive and OpenWrt package, checked
#             and installed into an empty root (tests/static_test.sh), and
#             the archive's korvu alone in an empty root setting an A and an
#             AAAA record (tests/static_root_test.sh)
#   static-aarch64, static-armv7, static-mipsel
#             the static build for the architecture, its unit tests under
#             qemu-user on the weakest CPU it serves (Cortex-A53, Cortex-A9,
#             24Kc without an FPU), its archive and packages checked, and
#             korvu in an empty root under qemu-user as for x86_64
#
#   bash scripts/test.sh              CI's run (.ci/run): format plain address thread static
#                                     fuzz static-aarch64 armhf trixie packages, in this order
#   bash scripts/test.sh quick        the contributor's loop: format and quick; needs no
#                                     cross compiler, qemu or Debian root
#   bash scripts/test.sh everything   every stage but quick, before a release: CI's, and
#                                     static-armv7, static-mipsel, arm64, arm64-install
#   bash scripts/test.sh arm64 ...    the stages named (quick brings format with it)
#
# Each stage installs what it needs first (scripts/deps.sh --stage). A run
# ends with a summary, also when a stage fails: each stage's time and their
# sum, the tests that were skipped (with the reason each gave), and those
# that ran twice.
#
# CI's run stays within 70 minutes on two cores with these left out, for
# time: arm64-install (making an arm64 root under emulation and installing
# into it take about 20 minutes, most of it in programs that only the
# emulator makes slow), arm64 (the Debian build's whole suite under
# qemu-user, whose place static-aarch64 takes: the aarch64 code under the
# emulator, its unit tests on a Cortex-A53), static-armv7 and static-mipsel
# (their libraries and Zig's libc++ built cold, then their unit tests under
# qemu-user). What can differ by architecture in the Debian package (its
# Depends, its files, lintian) is checked by the packages stage for arm64
# and armhf.
#
# The Debian roots are made once and cached (scripts/debian_root.sh); on a
# machine without them, they are made in the background while the first
# stages build. The builds of the later stages run ahead in the background
# too, at the idle scheduling class, while the stages before them test.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=(format plain address thread static fuzz static-aarch64 armhf trixie packages)
all=(format plain address thread static fuzz static-aarch64 static-armv7 static-mipsel arm64 armhf
  trixie packages arm64-install)
known=(format quick "${all[@]:1}")
# --help: the comment above, which says what the stages are and how to run them.
for arg in "$@"; do
  case $arg in
    -h | --help)
      awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
      exit 0
      ;;
  esac
done
case "${*:-ci}" in
  ci) stages=("${ci[@]}") ;;
  everything) stages=("${all[@]}") ;;
  *)
    stages=()
    for stage in "$@"; do
      [[ " ${known[*]} " == *" $stage "* ]] || {
        echo "test.sh: unknown stage '$stage' (known: ${known[*]}, or everything)" >&2
        exit 2
      }
      # quick is the contributor's whole loop: the format check comes with it.
      [ "$stage" != quick ] || [[ " $* " == *" format "* ]] || stages+=(format)
      stages+=("$stage")
    done
    ;;
esac
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }

jobs=$(nproc)
# Tests mostly wait on servers and time-outs, so run more of them than cores.
test_jobs=$((jobs * 3))
# Under emulation each test takes many times the processor time: fewer at
# once, and on a machine that nothing else keeps busy (the roots that are made
# in the background are waited for).
emulated_jobs=$(((jobs * 3 + 1) / 2))

# What the summary reports, gathered as the stages run.
report=build/test-report
rm -rf "$report"
mkdir -p "$report"
stage_times=()
current=
# The builder ahead (below), while it runs; ahead_stop ends it and what it
# started, when a run ends early.
ahead_pid=
stop_tree() {
  local child
  for child in $(pgrep -P "$1"); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
ahead_stop() {
  [ -z "$ahead_pid" ] || stop_tree "$ahead_pid"
}
summary() {
  local status=$? line total=0 stage seconds
  set +e
  ahead_stop
  [ -z "$current" ] || stage_times+=("$current $SECONDS failed")
  echo
  echo "== summary"
  for line in "${stage_times[@]}"; do
    read -r stage seconds mark <<<"$line"
    printf '  %-14s %5d s%s\n' "$stage" "$seconds" "${mark:+  ($mark)}"
    total=$((total + seconds))
  done
  printf '  %-14s %5d s (%d min %d s)\n' sum "$total" $((total / 60)) $((total % 60))
  if [ -s "$report/skipped" ]; then
    echo "== skipped tests ($(wc -l <"$report/skipped")):"
    awk -F'\t' '{ printf "  %s: %s%s\n", $1, $2, ($3 == "" ? "" : " (" $3 ")") }' "$report/skipped"
  else
    echo "== skipped tests: none"
  fi
  if [ -s "$report/retried" ]; then
    echo "== tests run twice under emulation ($(wc -l <"$report/retried")):"
    awk -F'\t' '{ printf "  %s: %s: %s, then %s\n", $1, $2, $3, $4 }' "$report/retried"
  else
    echo "== tests run twice: none"
  fi
  [ ! -s "$report/notes" ] || { echo "== notes"; sed 's/^/  /' "$report/notes"; }
  exit "$status"
}
trap summary EXIT

bash scripts/deps.sh --stage "${stages[@]}"
source scripts/debian_root.sh

# run_tests STAGE BUILD_DIR NATIVE|EMULATED CTEST_ARGS...: runs CTest once and
# notes its skipped tests for the summary. Under emulation the tests that
# failed run once more (time limits meant for native speed can fail a test
# there), each named with both outcomes; a test that fails twice fails the
# stage. Natively a failure fails the stage at once.
run_tests() {
  local stage=$1 dir=$2 how=$3 status=0 again=0 name first second
  shift 3
  rm -f "$dir/junit.xml" "$dir/junit-again.xml"
  ctest "$@" --output-junit junit.xml 2>&1 | tee "$report/$stage.log" || status=$?
  test_outcomes "$stage" "$dir/junit.xml" "$report/$stage.log" >"$report/$stage.outcomes"
  ((status)) || return 0
  [ "$how" = EMULATED ] || return "$status"
  echo "== $stage: the failed tests run once more under the emulator:"
  awk -F'\t' '$1 == "failed" { print "  " $2 " (" $3 ")" }' "$report/$stage.outcomes"
  ctest "$@" --rerun-failed --output-junit junit-again.xml 2>&1 | tee "$report/$stage-again.log" || again=$?
  test_outcomes "$stage" "$dir/junit-again.xml" "$report/$stage-again.log" >"$report/$stage-again.outcomes"
  while IFS=$'\t' read -r name first; do
    second=$(awk -F'\t' -v n="$name" '$1 == "failed" && $2 == n { print $3 }' "$report/$stage-again.outcomes")
    printf '%s\t%s\t%s\t%s\n' "$stage" "$name" "$first" "${second:-Passed}" >>"$report/retried"
  done < <(awk -F'\t' '$1 == "failed" { print $2 "\t" $3 }' "$report/$stage.outcomes")
  return "$again"
}

# test_outcomes STAGE JUNIT LOG: the run's outcomes (scripts/test_report.py),
# its skipped tests also in the summary's list.
test_outcomes() {
  local outcomes
  outcomes=$(python3 scripts/test_report.py outcomes "$2" "$3") || true
  printf '%s\n' "$outcomes" | awk -F'\t' -v s="$1" '$1 == "skipped" { print s "\t" $2 "\t" $3 }' >>"$report/skipped"
  printf '%s\n' "$outcomes"
}

# check_labels STAGE BUILD_DIR [--times]: every test carries one kind label;
# with --times, the tests whose time in this run disagrees with their `slow`
# label are noted.
check_labels() {
  local out status=0
  out=$(python3 scripts/test_report.py labels "$2" ${3:-}) || status=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed "s/^/$1: /" | tee -a "$report/notes"
  return "$status"
}

# The roots that the stages need, made in the background: downloading and
# unpacking packages overlaps with the builds.
# Their outcome is kept in a file, not asked of `wait`: bash forgets a
# background job's status once a later child of the shell is given the same
# process id, which the thousands of processes of a whole run make likely
# ("not a child of this shell").
roots_pid=
if wants plain || wants trixie || wants packages; then
  (
    status=0
    bash scripts/debian_root.sh --ci >build/ci-roots.log 2>&1 || status=$?
    echo "$status" >"$report/roots"
  ) &
  roots_pid=$!
fi
roots_ready() {
  [ -n "$roots_pid" ] || return 0
  while [ ! -e "$report/roots" ] && kill -0 "$roots_pid" 2>/dev/null; do sleep 1; done
  [ "$(cat "$report/roots" 2>/dev/null)" = 0 ] || {
    echo "making the Debian roots failed:" >&2
    cat build/ci-roots.log >&2
    exit 1
  }
  roots_pid=
}

# build PRESET [targets...]: configures and builds a preset of
# CMakePresets.json in build/PRESET (only the targets named, if any). A
# preset that the builder ahead (below) takes is waited for first; the build
# then runs again here, where it finds little or nothing left to do and
# shows any error in the stage's own output.
build() {
  local preset=$1 targets=()
  shift
  (($# == 0)) || targets=(--target "$@")
  ahead_wait "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
}

# The trixie stage's build, in its Debian 13 root (bash, as the root runs it).
trixie_build="cmake -S /src -B /build -DKORVU_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  '-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG' -DKORVU_BUILD_BENCHMARKS=OFF >/dev/null &&
  cmake --build /build -j $jobs"

# static_build ARCH: the static build of ARCH with its tests, as its stage
# runs them: natively the whole suite, under emulation the unit tests alone.
static_build() {
  local scenarios=()
  [ "$1" = x86_64 ] || scenarios=(-DKORVU_BUILD_SCENARIOS=OFF)
  bash scripts/static.sh --build "$1" "${scenarios[@]}"
}

# The builder ahead: the later stages' builds (address, thread, the static
# trees, fuzz, arm64, armhf, and trixie's in its root), one after another,
# in the background at the idle scheduling class (chrt --idle), from the
# start of the run. They use only the processor time that nothing else
# wants, most of it while the stages before them run their tests, which
# mostly wait on servers and time-outs: the tests keep their time, and the
# stages after them find their builds done. Each one's outcome lands in
# build/test-report/ahead-PRESET (their output in
# build/test-report/ahead.log).
ahead_presets=()
for stage in address thread static fuzz static-aarch64 static-armv7 static-mipsel arm64 armhf \
  trixie; do
  wants "$stage" || continue
  case $stage in
    address) ahead_presets+=(asan) ;;
    thread) ahead_presets+=(tsan) ;;
    static) ahead_presets+=(static-x86_64) ;;
    *) ahead_presets+=("$stage") ;;
  esac
done
# Worth it only beside another stage's work.
if ((${#ahead_presets[@]})) && [ "${#stages[@]}" -gt 1 ] && command -v chrt >/dev/null; then
  (
    chrt --idle -p 0 "$BASHPID" >/dev/null
    for preset in "${ahead_presets[@]}"; do
      targets=()
      [ "$preset" != armhf ] || targets=(--target quirel_test quirel_wide_test)
      status=0
      if [ "$preset" = trixie ]; then
        # Waits for the roots (made in the background) like the stage would.
        bash scripts/in_release.sh trixie build/ci-trixie -- bash -c "$trixie_build"
      elif [[ $preset == static-* ]]; then
        static_build "${preset#static-}"
      else
        cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
      fi >>"$report/ahead.log" 2>&1 </dev/null || status=$?
      echo "$status" >"$report/ahead-$preset"
    done
  ) &
  ahead_pid=$!
fi

# ahead_wait PRESET: returns once the builder ahead is done with PRESET (at
# once for a preset it does not take), and lets it run at full speed while
# this waits.
ahead_wait() {
  [ -n "$ahead_pid" ] && [[ " ${ahead_presets[*]} " == *" $1 "* ]] || return 0
  [ -e "$report/ahead-$1" ] || echo "== waiting for the build of $1 begun ahead"
  while [ ! -e "$report/ahead-$1" ] && kill -0 "$ahead_pid" 2>/dev/null; do sleep 1; done
}

# cross <arch>: checks that the cross compiler, the architecture's libraries
# and its emulator are there.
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
}

# static_archive ARCH: the archive that scripts/static.sh made of the tree
# build/static-ARCH, which its tests ran.
static_archive() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "build/static-$1/CMakeCache.txt")
  echo "build/static-out/korvu-$version-linux-$1.tar.gz"
}

# The builds that run the suite carry no debug information, about a third of
# the compiler's time; the sanitizer builds keep line tables, so that their
# reports name file and line; the plain build is optimised as scripts/run.sh
# builds (-O3), so that its warnings are seen before a user sees them.
for stage in "${stages[@]}"; do
  SECONDS=0
  current=$stage
  case $stage in
    format)
      echo "== format"
      git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
      ;;
    quick)
      echo "== quick: the developer build, every test but the soaks, the packaging tests and the slow ones"
      build dev
      run_tests quick build/dev NATIVE --preset quick -j "$test_jobs"
      check_labels quick build/dev
      ;;
    plain)
      echo "== build and test: plain"
      build plain
      run_tests plain build/plain NATIVE --preset plain -j "$test_jobs"
      check_labels plain build/plain --times
      ;;
    address | thread)
      echo "== build and test: $stage"
      preset=${stage/address/asan}
      preset=${preset/thread/tsan}
      build "$preset"
      run_tests "$stage" "build/$preset" NATIVE --preset "$preset" -j "$test_jobs"
      ;;
    fuzz)
      echo "== fuzz: each target for a minute"
      build fuzz
      bash scripts/fuzz.sh build/fuzz 60
      ;;
    arm64)
      echo "== arm64: cross build, the whole suite under qemu-user"
      cross arm64
      build arm64
      roots_ready
      run_tests arm64 build/arm64 EMULATED --preset arm64 -j "$emulated_jobs"
      ;;
    armhf)
      # korvu itself is built for armhf once, by the packages stage.
      echo "== armhf: cross build of quirel's tests, run under qemu-user"
      cross armhf
      build armhf quirel_test quirel_wide_test
      roots_ready
      run_tests armhf build/armhf EMULATED --preset armhf -j "$emulated_jobs"
      ;;
    trixie)
      echo "== trixie: the whole plain suite in a Debian 13 amd64 root"
      roots_ready
      ahead_wait trixie
      status=0
      rm -f build/ci-trixie/junit.xml
      bash scripts/in_release.sh trixie build/ci-trixie -- bash -c "$trixie_build &&
        ctest --test-dir /build --output-on-failure -j $test_jobs -E '^packaging\\.deb\$' --output-junit junit.xml" \
        2>&1 | tee "$report/trixie.log" || status=$?
      test_outcomes trixie build/ci-trixie/junit.xml "$report/trixie.log" >"$report/trixie.outcomes"
      ((status == 0)) || exit "$status"
      ;;
    packages)
      echo "== packages: Debian 13, amd64, arm64 and armhf"
      roots_ready
      bash tests/package_test.sh . build/ci-packages python3 trixie amd64
      bash tests/package_test.sh . build/ci-packages python3 trixie arm64 check
      bash tests/package_test.sh . build/ci-packages python3 trixie armhf
      ;;
    static)
      echo "== static: the static x86_64 build, the whole suite natively, its archive and package"
      ahead_wait static-x86_64
      static_build x86_64
      # Twice the usual tests at once: here the scenarios run in real time,
      # asleep for most of their minutes.
      run_tests static build/static-x86_64 NATIVE --test-dir build/static-x86_64 -LE packaging \
        -j "$((test_jobs * 2))"
      bash scripts/static.sh x86_64 build/static-out
      bash tests/static_test.sh . build/static-out x86_64
      bash tests/static_root_test.sh . "$(static_archive x86_64)"
      ;;
    static-*)
      arch=${stage#static-}
      echo "== $stage: the static $arch build, its unit tests under qemu-user, its archive and packages"
      # The programs that tests start (korvu itself, the probes) run through
      # binfmt_misc, on the CPU that QEMU_CPU names: the same weakest one.
      debian_arch=$arch
      case $arch in aarch64) debian_arch=arm64 ;; armv7) debian_arch=armhf ;; esac
      need_emulation "$debian_arch" || exit 1
      IFS=';' read -ra emulator <<<"$(source scripts/static_toolchain.sh && arch_emulator "$arch")"
      ahead_wait "$stage"
      static_build "$arch"
      QEMU_CPU=${emulator[2]} run_tests "$stage" "build/static-$arch" EMULATED \
        --test-dir "build/static-$arch" -L unit -j "$emulated_jobs"
      bash scripts/static.sh "$arch" build/static-out
      bash tests/static_test.sh . build/static-out "$arch"
      bash tests/static_root_test.sh . "$(static_archive "$arch")" "${emulator[@]}"
      ;;
    arm64-install)
      echo "== arm64-install: the Debian 13 arm64 package in a clean arm64 root"
      need_emulation arm64 || exit 1
      roots_ready
      bash tests/package_test.sh . build/ci-packages python3 trixie arm64 install
      ;;
  esac
  echo "== $stage: ${SECONDS} s"
  stage_times+=("$stage $SECONDS")
  current=
done
roots_ready
