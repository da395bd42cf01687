#!/usr/bin/env bash
# Prints the configuration file that the OpenWrt package ships: OpenWrt's
# own header (service, logread), then Debian's template from [common] on, so
# that the settings are explained in one place.
set -euo pipefail
cd "$(dirname "$0")/.."
cat packaging/openwrt/korvu.ini.header
sed -n '/^\[common\]/,$p' packaging/korvu.ini
