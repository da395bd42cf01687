#!/usr/bin/env bash
# Installs the Debian 12 packages that building korvu needs, and with
# "--test" also those that its tests and benchmarks need ("--package": what
# building the Debian packages in clean roots needs; "--cross": the arm64 and
# armhf cross toolchains and libraries, and qemu-user to run what they
# build). Installs nothing when they are all there already.
set -euo pipefail

packages=(g++ cmake make pkg-config ca-certificates libre2-dev libcurl4-openssl-dev
  libssl-dev nlohmann-json3-dev libsystemd-dev)
# The demo runs the daemon against local stand-ins in a private network namespace.
demo=(python3 openssl iproute2 util-linux)
# Building the Debian packages in clean roots of their release (lintian runs
# there); checking them, the unit and a real install.
package=(dpkg-dev file debootstrap)
install_tests=(man-db strace systemd)
# Cross builds for arm64 and armhf (multiarch), and qemu-user with binfmt to
# run their tests and to make and use roots of those architectures.
cross=(qemu-user-static binfmt-support)
for arch in arm64 armhf; do
  cross+=("pkg-config:$arch" "libre2-dev:$arch" "libcurl4-openssl-dev:$arch" "libssl-dev:$arch"
    "libsystemd-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch")
done
cross+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
tests=(libgtest-dev libgmock-dev libbenchmark-dev libinih-dev clang-format)
# The fuzz targets: clang 16 and its libFuzzer, ASan and UBSan runtimes.
tests+=(clang-16 libclang-rt-16-dev)

case "${1:-}" in
  --test) packages+=("${demo[@]}" "${tests[@]}" "${package[@]}" "${install_tests[@]}" "${cross[@]}") ;;
  --package) packages+=("${package[@]}") ;;
  --cross) packages+=("${cross[@]}") ;;
  --demo) packages+=("${demo[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The foreign architectures of the cross packages (name:arch).
  for p in "${missing[@]}"; do
    [[ $p == *:* ]] || continue
    dpkg --print-foreign-architectures | grep -qx "${p#*:}" || dpkg --add-architecture "${p#*:}"
  done
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
