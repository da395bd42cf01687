#!/usr/bin/env bash
# The Debian mirror that scripts/debian_root.sh makes its roots from, found
# in a table of apt sources as Debian systems have them: one-line entries of
# any Debian suite, deb822 stanzas, apt's mirror+file lists (Debian's cloud
# images), entries of other archives around them, and the KORVU_DEBIAN_MIRROR
# override.
#
# Usage: mirror_test.sh SOURCE_DIR
set -euo pipefail
source "$1/scripts/debian_root.sh"
source "$(dirname "$0")/packaging_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset KORVU_DEBIAN_MIRROR

cases=0
# check NAME ARCHIVE SECURITY [FILE CONTENT]...: in a directory of its own,
# each FILE (etc/apt/... for the sources, mirrors/... for mirror lists) holds
# its CONTENT, in which @ (and in KORVU_DEBIAN_MIRROR) stands for that directory; debian_mirror must find
# ARCHIVE and SECURITY there ("" for none). ARCHIVE "!" means it must refuse
# KORVU_DEBIAN_MIRROR with status 2 and say so.
check() {
  local name=$1 want_archive=$2 want_security=$3 dir archive security status=0
  shift 3
  cases=$((cases + 1))
  dir=$work/$cases
  mkdir -p "$dir/etc/apt/sources.list.d" "$dir/mirrors"
  while (($#)); do
    printf '%s' "${2//@/$dir}" >"$dir/$1"
    shift 2
  done
  [ -z "${KORVU_DEBIAN_MIRROR:-}" ] || KORVU_DEBIAN_MIRROR=${KORVU_DEBIAN_MIRROR//@/$dir}
  archive=$(debian_mirror debian "$dir/etc/apt" 2>"$dir/err") || status=$?
  if [ "$want_archive" = '!' ]; then
    [ "$status" = 2 ] && grep -q 'KORVU_DEBIAN_MIRROR' "$dir/err" ||
      fail "$name: status $status, output '$archive', stderr '$(cat "$dir/err")'"
    return 0
  fi
  security=$(debian_mirror security "$dir/etc/apt" 2>>"$dir/err") || status=$?
  [ "$status" = 0 ] && [ ! -s "$dir/err" ] || fail "$name: status $status, stderr '$(cat "$dir/err")'"
  [ "$archive" = "$want_archive" ] || fail "$name: archive '$archive', not '$want_archive'"
  [ "$security" = "$want_security" ] || fail "$name: security archive '$security', not '$want_security'"
}

# As Debian 12 installs it.
debian12=$'Types: deb\nURIs: http://deb.example.org/debian\nSuites: bookworm bookworm-updates
Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n
Types: deb\nURIs: http://deb.example.org/debian-security\nSuites: bookworm-security
Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'

check "deb822 as Debian 12 installs it" http://deb.example.org/debian http://deb.example.org/debian-security \
  etc/apt/sources.list.d/debian.sources "$debian12"

check "one-line entries of the suite aliases, sources.list before sources.list.d/" http://ftp.example.de/debian/ http://security.example.org/debian-security \
  etc/apt/sources.list $'deb-src http://src.example.org/debian stable main
deb http://ftp.example.de/debian/ stable main contrib non-free-firmware
deb http://security.example.org/debian-security stable-security main\n' \
  etc/apt/sources.list.d/later.list $'deb http://later.example.org/debian bookworm main\n'

check "options, comments and deb-src around one-line entries" https://mirror.example.net/debian "" \
  etc/apt/sources.list $'# deb http://old.example.org/debian bookworm main

deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://src.example.org/debian trixie main
deb http://ftp.example.org/debian trixie non-free # main comes from the nearest
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] https://mirror.example.net/debian trixie main # nearest\r\n'

# Debian's cloud images: the sources name apt's mirror lists.
check "mirror+file lists of a cloud image" https://cdn.example.com/debian https://cdn.example.com/debian-security \
  etc/apt/sources.list.d/debian.sources $'Types: deb deb-src
URIs: mirror+file://@/mirrors/debian.list
Suites: bookworm bookworm-updates bookworm-backports
Components: main

Types: deb deb-src
URIs: mirror+file:@/mirrors/debian-security.list
Suites: bookworm-security
Components: main\n' \
  mirrors/debian.list $'# the nearest first\n\nhttps://cdn.example.com/debian\tpriority:1\nhttp://deb.example.org/debian\n' \
  mirrors/debian-security.list $'https://cdn.example.com/debian-security\n'

check "a mirror list that is missing, and a remote one, give way to the next entry" http://deb.example.org/debian "" \
  etc/apt/sources.list $'deb mirror+file:///nonexistent/debian.list bookworm main
deb mirror+https://mirrors.example.org/debian.list bookworm main
deb http://deb.example.org/debian bookworm main\n'

# Other archives that name Debian's suites or use main, read before Debian's:
# sources.list first, then sources.list.d/ by name.
check "other archives before Debian's" http://deb.example.org/debian "" \
  etc/apt/sources.list $'deb https://packages.example.com/apt cloud-sdk-bookworm main
deb [arch=amd64] https://download.example.com/linux/debian bookworm stable
deb http://apt.example.org/pub/repos/apt bookworm-pgdg main\n' \
  etc/apt/sources.list.d/a-node.sources $'Types: deb\nURIs: https://deb.example.com/node_20.x\nSuites: nodistro\nComponents: main\n' \
  etc/apt/sources.list.d/b-debian.list $'deb http://deb.example.org/debian sid main\n' \
  etc/apt/sources.list.d/c-later.list $'deb http://later.example.org/debian bookworm main\n'

check "deb822: a disabled stanza, field names in any case, values on further lines" \
  http://second.example.org/debian http://second.example.org/debian-security \
  etc/apt/sources.list.d/debian.sources $'Types: deb\nURIs: http://off.example.org/debian\nSuites: trixie
Components: main\nEnabled: no

# sources only
Types: deb-src\nURIs: http://src.example.org/debian\nSuites: trixie\nComponents: main

types: deb
uris:
 http://second.example.org/debian
 http://third.example.org/debian
suites: trixie
 trixie-updates
components: main contrib

TYPES: deb\nURIS: http://second.example.org/debian-security\nSUITES: trixie-security\nCOMPONENTS: main\n'

check "the older security suite" http://archive.example.org/debian http://security.example.org/ \
  etc/apt/sources.list $'deb http://archive.example.org/debian buster main\ndeb http://security.example.org/ buster/updates main\n'

check "no Debian archive at all" "" "" \
  etc/apt/sources.list $'deb https://packages.example.com/apt cloud-sdk-bookworm main\n' \
  etc/apt/sources.list.d/debian.sources $'Types: deb\nURIs: cdrom:[Debian GNU/Linux 12]/\nSuites: bookworm\nComponents: main\n'

check "no sources" "" ""

# The override names the archive; the security archive still comes from the
# sources.
KORVU_DEBIAN_MIRROR=https://override.example.org/debian \
  check "the override before the sources" https://override.example.org/debian http://deb.example.org/debian-security \
  etc/apt/sources.list.d/debian.sources "$debian12"
KORVU_DEBIAN_MIRROR=mirror+file://@/mirrors/debian.list \
  check "the override as a mirror list" https://cdn.example.com/debian http://deb.example.org/debian-security \
  etc/apt/sources.list.d/debian.sources "$debian12" mirrors/debian.list $'https://cdn.example.com/debian\n'
for bad in "ftp://ftp.example.org/debian" "http://deb.example.org/debian main" "deb.example.org/debian" \
  $'http://deb.example.org/debian\ndeb http://evil.example.org/debian'; do
  KORVU_DEBIAN_MIRROR=$bad check "the override '$bad'" '!' "" etc/apt/sources.list.d/debian.sources "$debian12"
done

echo "$cases cases"
finish mirror_test
