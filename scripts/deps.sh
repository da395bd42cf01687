#!/usr/bin/env bash
# Installs the Debian 12 packages that building korvu needs and, with the
# options below, what else a use of it needs. Installs nothing when they are
# all there already.
#
#   bash scripts/deps.sh                      building korvu (scripts/run.sh with a configuration)
#   bash scripts/deps.sh --demo               and running the demo (scripts/run.sh)
#   bash scripts/deps.sh --stage STAGE...     what the named stages of scripts/test.sh need
#                                             (quick: no benchmarks, cross compilers, qemu or roots)
#   bash scripts/deps.sh --test               what every stage needs
#   bash scripts/deps.sh --package            building the Debian packages in clean roots
#   bash scripts/deps.sh --cross              the arm64 and armhf cross toolchains and
#                                             libraries, and qemu-user to run what they build
#   bash scripts/deps.sh --static             the static builds (scripts/static.sh)
#
# While another apt or dpkg holds apt's lock, it waits up to
# $KORVU_APT_LOCK_WAIT seconds (600) for it.
set -euo pipefail
asked="$*"

packages=(g++ cmake make pkg-config ca-certificates libre2-dev libcurl4-openssl-dev
  libssl-dev nlohmann-json3-dev)
# The demo runs the daemon against local stand-ins in a private network namespace.
demo=(python3 openssl iproute2 util-linux)
# The format check lists the tracked files with git.
format=(git clang-format)
# The suite: the stand-ins and the namespaces of the demo, GoogleTest, and
# libfaketime, with which the end-to-end scenarios run korvu's clock faster.
suite=("${demo[@]}" libgtest-dev libgmock-dev libfaketime)
benchmarks=(libbenchmark-dev libinih-dev)
# The packaging tests of the plain build: the unit (systemd-analyze), the
# system calls (strace) and the install (man-db).
install_tests=(man-db strace systemd)
# Building the Debian packages in clean roots of their release (lintian runs
# there), and checking them.
package=(dpkg-dev file debootstrap)
# The fuzz targets: clang 16 and its libFuzzer, ASan and UBSan runtimes.
fuzz=(clang-16 libclang-rt-16-dev)
# qemu-user with binfmt, to run programs of other architectures and to make
# and use roots of them.
emulation=(qemu-user-static binfmt-support)
# The static builds: Zig from the npm registry, the libraries' Debian sources
# (dpkg-source unpacks them), RE2's Unicode tables (perl, python3 and
# unicode-data), LLVM's binary tools (llvm-objcopy strips every
# architecture's executable, llvm-objdump reads a MIPS one for FPU
# instructions, llvm-nm measures what each library takes), and qemu-user for
# the other architectures. An npm that is there already serves: a Node.js
# from elsewhere brings its own, and apt refuses Debian's npm beside it.
static=(dpkg-dev perl python3 unicode-data file llvm "${emulation[@]}")
command -v npm >/dev/null || static+=(npm)
# cross_of ARCH: the cross compiler and the architecture's libraries (multiarch).
cross_of() {
  local tri
  case $1 in
    arm64) tri=aarch64-linux-gnu ;;
    armhf) tri=arm-linux-gnueabihf ;;
  esac
  echo "g++-$tri pkg-config:$1 libre2-dev:$1 libcurl4-openssl-dev:$1 libssl-dev:$1 libgtest-dev:$1 libgmock-dev:$1"
}

# stage_packages STAGE: what the stage of scripts/test.sh needs beyond building.
stage_packages() {
  case $1 in
    format) echo "${format[@]}" ;;
    quick) echo "${format[@]}" "${suite[@]}" ;;
    plain) echo "${suite[@]}" "${benchmarks[@]}" "${install_tests[@]}" "${package[@]}" ;;
    address | thread) echo "${suite[@]}" ;;
    fuzz) echo "${fuzz[@]}" ;;
    arm64 | armhf) echo "${suite[@]}" "${emulation[@]}" "$(cross_of "$1")" ;;
    # Both build in clean roots; the packages stage runs the stand-ins of its
    # install test natively.
    trixie) echo "${package[@]}" python3 ;;
    packages) echo "${package[@]}" "${demo[@]}" ;;
    arm64-install) echo "${package[@]}" "${demo[@]}" "${emulation[@]}" ;;
    static | static-*) echo "${static[@]}" "${suite[@]}" ;;
    *)
      echo "deps.sh: unknown stage '$1'" >&2
      exit 2
      ;;
  esac
}

case "${1:-}" in
  "") ;;
  # The comment above, which lists the options.
  -h | --help)
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 0
    ;;
  --demo) packages+=("${demo[@]}") ;;
  --stage)
    shift
    for stage in "$@"; do
      packages+=($(stage_packages "$stage"))
    done
    ;;
  --test)
    for stage in format quick plain address thread fuzz arm64 armhf trixie packages arm64-install \
      static; do
      packages+=($(stage_packages "$stage"))
    done
    ;;
  --package) packages+=("${package[@]}") ;;
  --cross) packages+=("${emulation[@]}" $(cross_of arm64) $(cross_of armhf)) ;;
  --static) packages+=("${static[@]}") ;;
  *)
    echo "deps.sh: unknown option '$1'" >&2
    exit 2
    ;;
esac

# What is installed: "name:arch" for this machine's architecture and the
# others, "name:all" for Architecture: all. A package named without an
# architecture must be there for this machine's own (or for all): dpkg asked
# by bare name answers for a copy of any architecture, and a foreign one
# (libre2-dev:armhf of the cross build) neither runs here nor serves the
# native build.
native=$(dpkg --print-architecture)
declare -A installed=()
for p in $(dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' "${packages[@]%%:*}" 2>/dev/null |
  awk '$2 " " $3 " " $4 == "install ok installed" { print $1 }'); do
  installed[$p]=1
done

# How long set-up waits for apt's lock, held by another apt or dpkg: on a
# fresh machine, apt's daily jobs often hold it in the first minutes. apt
# speaks English here (LC_ALL=C), as what it says of its lock is read.
lock_wait=${KORVU_APT_LOCK_WAIT:-600}
if ! [[ $lock_wait =~ ^[0-9]+$ ]]; then
  echo "deps.sh: KORVU_APT_LOCK_WAIT is no number of seconds: '$lock_wait'" >&2
  exit 2
fi
# apt_update: apt-get update, tried again every 5 s while another apt holds
# the lock of the package lists (it gives up at once there, whatever
# DPkg::Lock::Timeout says), saying once that it waits. Its errors and
# warnings follow its output.
apt_update() {
  local errors waited=0 status
  errors=$(mktemp)
  while :; do
    status=0
    LC_ALL=C apt-get update 2>"$errors" || status=$?
    ((status)) && grep -q '^E: Could not get lock' "$errors" && ((waited < lock_wait)) || break
    ((waited)) || echo "deps.sh: $(sed -n 's/^E: //p' "$errors" | head -n 1); waiting for it (up to $lock_wait s)" >&2
    sleep 5
    waited=$((waited + 5))
  done
  cat "$errors" >&2
  rm -f "$errors"
  return "$status"
}

# apt_install PACKAGES...: apt-get install, which itself waits for dpkg's
# lock (DPkg::Lock::Timeout), with a line a second on standard output while
# it waits (the first one is shown); the lock of the download directory,
# which an apt downloading upgrades holds, it gives up on at once, so that
# is tried again every 5 s as apt_update does.
apt_install() {
  local errors waited=0 status
  errors=$(mktemp)
  while :; do
    status=0
    LC_ALL=C apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout="$lock_wait" "$@" \
      2>"$errors" | awk -v limit="$lock_wait" '/^Waiting for cache lock: / {
        if (!waiting++) {
          sub(/^Waiting for cache lock: /, ""); sub(/\.\.\.$/, "")
          print "deps.sh: " $0 "; waiting for it (up to " limit " s)"
        }
        fflush(); next
      } { print; fflush() }' || status=$?
    ((status)) && grep -q '^E: Could not get lock /var/cache/apt/archives/lock' "$errors" &&
      ((waited < lock_wait)) || break
    ((waited)) || echo "deps.sh: $(sed -n 's/^E: //p' "$errors" | head -n 1); waiting for it (up to $lock_wait s)" >&2
    sleep 5
    waited=$((waited + 5))
  done
  cat "$errors" >&2
  rm -f "$errors"
  return "$status"
}

missing=()
for p in $(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'); do
  want=$p
  [[ $p == *:* ]] || want=$p:$native
  [ -n "${installed[$want]:-}" ] || [ -n "${installed[${p%%:*}:all]:-}" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "deps.sh: missing ${missing[*]}; install them as root (bash scripts/deps.sh $asked)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The foreign architectures of the cross packages (name:arch).
  for p in "${missing[@]}"; do
    [[ $p == *:* ]] || continue
    dpkg --print-foreign-architectures | grep -qx "${p#*:}" || dpkg --add-architecture "${p#*:}"
  done
  apt_update
  apt_install "${missing[@]}"
fi
