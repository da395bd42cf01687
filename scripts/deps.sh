#!/usr/bin/env bash
# Installs the Debian 12 packages that building korvu needs, and with
# "--test" also those that its tests and benchmarks need. Installs nothing
# when they are all there already.
set -euo pipefail

packages=(g++ cmake make pkg-config ca-certificates libre2-dev libcurl4-openssl-dev
  libssl-dev nlohmann-json3-dev)
# The demo runs the daemon against local stand-ins in a private network namespace.
demo=(python3 openssl iproute2 util-linux)
# Building the Debian packages; checking them, the unit and a real install.
package=(dpkg-dev file)
install_tests=(lintian debootstrap man-db strace systemd)
tests=(libgtest-dev libgmock-dev libbenchmark-dev libinih-dev clang-format)
# The fuzz targets: clang 16 and its libFuzzer, ASan and UBSan runtimes.
tests+=(clang-16 libclang-rt-16-dev)

case "${1:-}" in
  --test) packages+=("${demo[@]}" "${tests[@]}" "${package[@]}" "${install_tests[@]}") ;;
  --package) packages+=("${package[@]}") ;;
  --demo) packages+=("${demo[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
