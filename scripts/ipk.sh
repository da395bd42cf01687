#!/usr/bin/env bash
# OpenWrt packages (opkg's .ipk) of a static korvu, one per OpenWrt package
# architecture that the executable serves:
#
#   bash scripts/ipk.sh ARCH EXECUTABLE VERSION OUTDIR MAINTAINER WEBSITE LICENSES
#
# Each holds /usr/sbin/korvu, the procd service /etc/init.d/korvu,
# /etc/korvu/korvu.ini (mode 0600) as a conffile that an upgrade keeps and
# sysupgrade keeps too (/lib/upgrade/keep.d/korvu), and in
# /usr/share/licenses/korvu korvu's licence and those of the libraries linked
# into it (LICENSES, a directory of them: their terms ask that a binary
# carry them). The package is a gzipped
# tar of debian-binary, data.tar.gz and control.tar.gz, as OpenWrt's own
# ipkg-build makes them.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 7 ] || {
  echo "usage: ipk.sh ARCH EXECUTABLE VERSION OUTDIR MAINTAINER WEBSITE LICENSES" >&2
  exit 2
}
arch=$1 executable=$2 version=$3 outdir=$4 maintainer=$5 website=$6 licenses=$7

# openwrt_arches ARCH: the OpenWrt package architectures that the static
# executable of ARCH runs on. armv7 needs an FPU (VFPv3-D16 at least, the
# hard-float calling convention does not matter to a static executable);
# mipsel needs MIPS32r2.
openwrt_arches() {
  case $1 in
    x86_64) echo x86_64 ;;
    aarch64) echo aarch64_generic aarch64_cortex-a53 aarch64_cortex-a72 aarch64_cortex-a76 ;;
    armv7)
      echo arm_cortex-a5_vfpv4 arm_cortex-a7_neon-vfpv4 arm_cortex-a7_vfpv4 arm_cortex-a8_vfpv3 \
        arm_cortex-a9_neon arm_cortex-a9_vfpv3-d16 arm_cortex-a15_neon-vfpv4
      ;;
    mipsel) echo mipsel_24kc mipsel_74kc ;;
    *)
      echo "ipk: unknown architecture '$1'" >&2
      exit 2
      ;;
  esac
}

epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
pack() { tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files, the same for every architecture.
data=$work/data
install -D -m 0755 "$executable" "$data/usr/sbin/korvu"
install -D -m 0755 packaging/openwrt/korvu.init "$data/etc/init.d/korvu"
install -d -m 0700 "$data/etc/korvu"
bash scripts/openwrt_template.sh >"$data/etc/korvu/korvu.ini"
chmod 0600 "$data/etc/korvu/korvu.ini"
install -D -m 0644 packaging/openwrt/keep "$data/lib/upgrade/keep.d/korvu"
install -D -m 0644 LICENSE "$data/usr/share/licenses/korvu/LICENSE"
install -m 0644 "$licenses"/* "$data/usr/share/licenses/korvu/"
(cd "$data" && pack -cf - .) | gzip -9n >"$work/data.tar.gz"
size=$(du -sb --apparent-size "$data" | cut -f1)
echo 2.0 >"$work/debian-binary"

for openwrt in $(openwrt_arches "$arch"); do
  control=$work/control-$openwrt
  mkdir -p "$control"
  cat >"$control/control" <<CONTROL
Package: korvu
Version: $version-1
Depends: ca-bundle
Source: korvu
SourceName: korvu
License: MIT AND Apache-2.0 AND BSD-3-Clause AND curl AND Zlib
LicenseFiles: /usr/share/licenses/korvu
Section: net
URL: $website
Maintainer: $maintainer
Architecture: $openwrt
Installed-Size: $size
Description: Dynamic DNS updater for DNSPod (A and AAAA records)
 Keeps DNSPod address records pointed at this router's public addresses.
CONTROL
  cp packaging/openwrt/conffiles "$control/conffiles"
  install -m 0755 packaging/openwrt/postinst packaging/openwrt/prerm "$control/"
  (cd "$control" && pack -cf - .) | gzip -9n >"$work/control.tar.gz"
  ipk=$outdir/korvu_$version-1_$openwrt.ipk
  (cd "$work" && pack -cf - ./debian-binary ./data.tar.gz ./control.tar.gz) | gzip -9n >"$ipk"
  echo "$ipk"
done
