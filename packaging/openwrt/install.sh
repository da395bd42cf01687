#!/bin/sh
# korvu from the release archive on an OpenWrt whose packages are apk's (the
# releases after 24.10), for which no package of korvu is built: puts in
# place what the OpenWrt package installs and does what its postinst does.
# Run it as root from the unpacked archive:
#
#   sh openwrt/install.sh
#
# A configuration already at /etc/korvu/korvu.ini is kept. IPKG_INSTROOT, as
# for OpenWrt's own scripts, names the root of an image being built.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=${IPKG_INSTROOT:-}
mkdir -p "$root/usr/sbin" "$root/etc/init.d" "$root/etc/korvu" "$root/lib/upgrade/keep.d"
cp "$here/../korvu" "$root/usr/sbin/korvu"
chmod 0755 "$root/usr/sbin/korvu"
cp "$here/korvu.init" "$root/etc/init.d/korvu"
chmod 0755 "$root/etc/init.d/korvu"
[ -e "$root/etc/korvu/korvu.ini" ] || cp "$here/korvu.ini" "$root/etc/korvu/korvu.ini"
# sysupgrade keeps the file, as it keeps the package's conffiles.
cp "$here/keep" "$root/lib/upgrade/keep.d/korvu"
chmod 0644 "$root/lib/upgrade/keep.d/korvu"
IPKG_INSTROOT=$root sh "$here/postinst"
[ -n "$root" ] || echo "korvu is installed: fill in /etc/korvu/korvu.ini, then service korvu enable; service korvu start"
