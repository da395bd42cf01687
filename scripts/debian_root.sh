#!/usr/bin/env bash
# Clean Debian roots for building and installing korvu, one per release and
# architecture, made with `debootstrap --variant=minbase` from the Debian
# mirror of this machine's apt sources (or $KORVU_DEBIAN_MIRROR), through the
# proxy apt's settings name for it, and kept as tarballs in
# /var/cache/korvu-test (or $KORVU_TEST_CACHE), so that only the first run
# pays for them. A root keeps the mirror it was made from: after a change of
# mirror, remove the tarballs.
#
#   bash scripts/debian_root.sh [RELEASE [ARCH]]   the minimal root; prints its tarball
#   bash scripts/debian_root.sh --build RELEASE    the amd64 root with what building korvu
#                                                  natively and for arm64 and armhf needs,
#                                                  and what its tests need
#   bash scripts/debian_root.sh --ci               every root that scripts/test.sh's default stages use
#
# Sourced, it gives the functions below (root_tarball, build_root_tarball,
# unpack_root, in_root, need_emulation, debian_mirror) to the scripts that build and test in
# these roots. Needs root.

# What these roots are made for.
korvu_releases=(bookworm trixie)
korvu_arches=(amd64 arm64 armhf)

# triplet ARCH: the multiarch triplet (and GNU type) of a Debian architecture.
triplet() {
  case $1 in
    amd64) echo x86_64-linux-gnu ;;
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
  esac
}

# qemu_of ARCH: the name of qemu-user's emulator for ARCH, and of its binfmt entry.
qemu_of() {
  case $1 in
    arm64) echo qemu-aarch64 ;;
    armhf) echo qemu-arm ;;
    mipsel) echo qemu-mipsel ;;
  esac
}

# check_choice WHAT VALUE CHOICES...: fails with one line and status 2 unless
# VALUE is one of CHOICES.
check_choice() {
  local what=$1 value=$2 choice
  shift 2
  for choice in "$@"; do [ "$value" = "$choice" ] && return 0; done
  echo "${0##*/}: unknown $what '$value' (known: $*)" >&2
  exit 2
}

# need_emulation ARCH: this machine runs ARCH's programs through qemu-user and
# binfmt_misc (so a chroot into an ARCH root works), or the caller fails with a
# message that says what to install. Mounts binfmt_misc and enables the entry
# when they are only off.
need_emulation() {
  local arch=$1 qemu
  qemu=$(qemu_of "$arch")
  [ -n "$qemu" ] || return 0
  if ! command -v "$qemu-static" >/dev/null; then
    echo "no emulator for $arch: install qemu-user-static and binfmt-support (bash scripts/deps.sh --cross)" >&2
    return 1
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
      echo "binfmt_misc is not mounted and cannot be: mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc" >&2
      return 1
    }
  fi
  if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/$qemu" 2>/dev/null; then
    command -v update-binfmts >/dev/null && update-binfmts --enable "$qemu" >/dev/null 2>&1 || true
  fi
  if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/$qemu" 2>/dev/null ||
    ! grep -q '^flags: .*F' "/proc/sys/fs/binfmt_misc/$qemu"; then
    echo "binfmt does not run $arch programs through $qemu-static: install binfmt-support and qemu-user-static, then update-binfmts --enable $qemu" >&2
    return 1
  fi
}

# Debian's suites by code name (Debian 10 to 15, and sid) and by alias.
debian_suites='buster|bullseye|bookworm|trixie|forky|duke|sid|oldoldstable|oldstable|stable|testing|unstable'

# apt_entries [APT_DIR]: one line "URI SUITE COMPONENTS..." for each URI and
# suite of each deb entry of the apt sources in APT_DIR (/etc/apt), in the
# order apt reads them: sources.list, then sources.list.d/ by name, where
# *.list files have one-line entries and *.sources files deb822 stanzas.
apt_entries() {
  local dir=${1:-/etc/apt} file
  for file in "$dir/sources.list" "$dir"/sources.list.d/*; do
    [ -f "$file" ] || continue
    case $file in
      *.list)
        # deb [OPTIONS] URI SUITE COMPONENTS...; a # starts a comment.
        awk '{ sub(/\r$/, ""); sub(/#.*/, ""); gsub(/\[[^]]*\]/, " ") }
          $1 == "deb" && NF >= 3 { $1 = ""; sub(/^ /, ""); print }' "$file"
        ;;
      *.sources)
        # Stanzas of "Field: value" lines (field names in any case; a line
        # that starts with white space goes on the field above), separated
        # by empty lines; "Enabled: no" turns one off.
        awk 'function flush(   n, m, i, j, u, s) {
            if (f["types"] ~ /(^| )deb( |$)/ && tolower(f["enabled"]) != "no") {
              n = split(f["uris"], u, " ")
              m = split(f["suites"], s, " ")
              for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j], f["components"]
            }
            delete f
            name = ""
          }
          { sub(/\r$/, "") }
          /^[ \t]*$/ { flush(); next }
          /^#/ { next }
          /^[ \t]/ { if (name != "") f[name] = f[name] " " $0; next }
          { i = index($0, ":"); if (!i) next
            name = tolower(substr($0, 1, i - 1)); f[name] = substr($0, i + 1)
            gsub(/^[ \t]+|[ \t]+$/, "", f[name]) }
          END { flush() }' "$file" | awk '{ $1 = $1; print }'
        ;;
    esac
  done
}

# mirror_uri URI: URI as debootstrap and apt take it (http, https or file),
# with a mirror+file: list (apt's mirror method, which Debian's cloud images
# use) read for its first mirror. Prints nothing for any other kind.
mirror_uri() {
  local uri=$1 list
  if [[ $uri == mirror+file:* ]]; then
    list=${uri#mirror+file:}
    [[ $list == /* ]] && [ -r "$list" ] || return 0
    # One mirror a line, maybe followed by a tab and what it serves.
    uri=$(awk '{ sub(/#.*/, "") } NF { print $1; exit }' "$list")
  fi
  if [[ $uri =~ ^(https?|file):///?[^[:space:]/][^[:space:]]*$ ]]; then
    echo "$uri"
  fi
}

# debian_mirror debian|security [APT_DIR]: the URI of the Debian archive (or
# of its security archive) in the apt sources of APT_DIR (/etc/apt): the
# first deb entry with the component main and a suite of Debian's (with
# -updates or -backports; -security or the older /updates for the security
# archive). $KORVU_DEBIAN_MIRROR, when set, is the archive instead; it fails
# (status 2) when it is no URI that debootstrap takes. Prints nothing when
# the sources name none.
debian_mirror() {
  local kind=$1 dir=${2:-/etc/apt} pattern candidate uri
  if [ "$kind" = debian ] && [ -n "${KORVU_DEBIAN_MIRROR:-}" ]; then
    uri=$(mirror_uri "$KORVU_DEBIAN_MIRROR")
    if [ -z "$uri" ]; then
      echo "debian_root: KORVU_DEBIAN_MIRROR is no http, https, file or mirror+file URI: '$KORVU_DEBIAN_MIRROR'" >&2
      return 2
    fi
    echo "$uri"
    return 0
  fi
  case $kind in
    debian) pattern="^($debian_suites)(-updates|-backports)?\$" ;;
    security) pattern="^($debian_suites)(-security|/updates)\$" ;;
  esac
  while read -r candidate; do
    uri=$(mirror_uri "$candidate")
    [ -z "$uri" ] || { echo "$uri"; return 0; }
  done < <(apt_entries "$dir" | awk -v p="$pattern" '$2 ~ p {
      for (i = 3; i <= NF; i++) if ($i == "main") { print $1; break }
    }')
}

cache_dir() {
  local cache=${KORVU_TEST_CACHE:-/var/cache/korvu-test}
  mkdir -p "$cache"
  echo "$cache"
}

# The free space that making a root takes at its peak, in MB: its tree, the
# packages downloaded into it and its tarball side by side (the tarball of a
# minimal root is 0.2 GB, of a build root 1.2 GB for Debian 12 and 1.5 GB
# for Debian 13), with room to spare.
minimal_root_space=1024
build_root_space=4096

# check_space DIR MB WHAT: DIR's file system has MB free, or the caller fails
# with a message that says what making WHAT needs.
check_space() {
  local dir=$1 need=$2 what=$3 free
  free=$(free_space "$dir")
  [ -n "$free" ] && ((free < need)) || return 0
  echo "debian_root: making $what needs about $(gigabytes "$need") free in $dir, which has $(gigabytes "$free");" \
    "free some, or set KORVU_TEST_CACHE to a directory with room" >&2
  return 1
}
# free_space DIR: the MB available in DIR's file system, as df counts them.
free_space() { df -Pk "$1" | awk 'NR == 2 { print int($4 / 1024) }'; }
gigabytes() { awk -v mb="$1" 'BEGIN { printf "%.1f GB", mb / 1024 }'; }

# store_root ROOT TARBALL [STALE...]: packs ROOT into TARBALL, replacing the
# STALE tarballs. The archive is written beside ROOT and read back to its
# end before anything is replaced: a tar that fails half-way (a full disk)
# leaves the cache as it was, rather than a partial root that every later
# run would take for a good one.
store_root() {
  local root=$1 tarball=$2 packed
  shift 2
  packed=$(dirname "$root")/root.tar
  if ! tar -C "$root" -cf "$packed" .; then
    rm -f "$packed"
    echo "debian_root: writing the root's tarball failed, with $(gigabytes "$(free_space "$root")") free in" \
      "$(dirname "$tarball"); $tarball was not made" >&2
    return 1
  fi
  if ! tar -tf "$packed" ./etc/debian_version >/dev/null; then
    rm -f "$packed"
    echo "debian_root: the root's tarball does not read back whole; $tarball was not made" >&2
    return 1
  fi
  rm -f "$@" && mv "$packed" "$tarball"
}

# made_once TARBALL MAKER ARGS...: runs `MAKER ARGS... TARBALL` unless
# TARBALL is there already, one maker at a time for each tarball, so that a
# root that another run is making (CI makes them in the background) is
# waited for rather than made twice. The makers run where set -e is off (a
# caller tests made_once's status, or takes its output from $(...)): each of
# their steps checks its own outcome.
made_once() {
  local tarball=$1
  shift
  [ -s "$tarball" ] && return 0
  (
    flock 9
    [ -s "$tarball" ] || "$@" "$tarball"
  ) 9>"$tarball.lock"
}

# root_tarball RELEASE ARCH: prints the path of the tarball of a minimal root,
# made first if need be.
root_tarball() {
  local tarball
  tarball=$(cache_dir)/$1-$2-minbase-lists.tar
  made_once "$tarball" make_root "$1" "$2" || return 1
  echo "$tarball"
}

# make_root RELEASE ARCH TARBALL: debootstrap. A foreign architecture's root
# is made in two stages, the second run under emulation.
make_root() {
  local release=$1 arch=$2 tarball=$3 uri security work
  uri=$(debian_mirror debian) || return 1
  security=$(debian_mirror security)
  if [ -z "$uri" ]; then
    echo "debian_root: no Debian mirror in this machine's apt sources (a deb entry of a Debian suite with main); name one with KORVU_DEBIAN_MIRROR=http://.../debian" >&2
    return 1
  fi
  check_space "$(dirname "$tarball")" "$minimal_root_space" "the $release $arch root" || return 1
  work=$(mktemp -d "$(dirname "$tarball")/.root-XXXXXX") || return 1
  (
    trap 'rm -rf "$work"' EXIT
    # debootstrap downloads with wget, which knows nothing of apt's
    # settings: it is given the proxy through which apt reaches the mirror.
    proxy=$(mirror_proxy "$uri")
    case $proxy in
      "") ;;
      DIRECT) unset http_proxy https_proxy ;;
      *) export "${uri%%:*}_proxy=$proxy" ;;
    esac
    # debootstrap mounts /proc and /sys in the root: in a mount namespace of
    # its own, so that they end with it even when it is stopped half-way.
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
      unshare --mount --propagation private \
        debootstrap --variant=minbase "$release" "$work/root" "$uri" >"$work/debootstrap.log" 2>&1
    else
      need_emulation "$arch" || exit 1
      debootstrap --variant=minbase --foreign --arch="$arch" "$release" "$work/root" "$uri" \
        >"$work/debootstrap.log" 2>&1 &&
        unshare --mount --propagation private chroot "$work/root" /debootstrap/debootstrap --second-stage \
          >>"$work/debootstrap.log" 2>&1
    fi || {
      tail -n 30 "$work/debootstrap.log" >&2
      exit 1
    }
    # The release's own suites: its point releases and security updates too.
    {
      echo "deb $uri $release main"
      echo "deb $uri $release-updates main"
      [ -z "$security" ] || echo "deb $security $release-security main"
    } >"$work/root/etc/apt/sources.list" || exit 1
    rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*_* || exit 1
    # The package lists of these suites, and apt's caches of them, are kept:
    # under emulation, reading them takes apt minutes, and each use's
    # `apt-get update` then only finds them current.
    reach_mirror "$work/root"
    in_root "$work/root" -- apt-get update -q </dev/null >>"$work/debootstrap.log" 2>&1 || {
      tail -n 30 "$work/debootstrap.log" >&2
      exit 1
    }
    store_root "$work/root" "$tarball"
  )
}

# mirror_proxy URI: the proxy that this machine's apt settings name for an
# http or https URI, chosen as apt chooses it: the host's own setting
# (Acquire::https::Proxy::HOST, then Acquire::http::Proxy::HOST), then what
# Proxy-Auto-Detect answers, then the scheme's (Acquire::https::Proxy, then
# Acquire::http::Proxy). Prints the proxy, DIRECT for none, or nothing when
# the settings name none (apt then takes http_proxy and https_proxy from the
# environment, as wget does).
mirror_proxy() {
  local uri=$1 host https_host= http_host= https_detect= http_detect= https= http= detect value
  case $uri in
    http://* | https://*) ;;
    *) return 0 ;;
  esac
  host=${uri#*://}
  host=${host%%/*}
  host=${host##*@}
  host=${host%:*}
  eval "$(apt-config shell https_host "Acquire::https::Proxy::$host" http_host "Acquire::http::Proxy::$host" \
    https_detect Acquire::https::Proxy-Auto-Detect http_detect Acquire::http::Proxy-Auto-Detect \
    https Acquire::https::Proxy http Acquire::http::Proxy)"
  [[ $uri == https://* ]] || https_host='' https_detect='' https=''
  value=${https_host:-$http_host}
  detect=${https_detect:-$http_detect}
  if [ -z "$value" ] && [ -n "$detect" ]; then
    value=$("$detect" "$uri" 2>/dev/null) || value=
    value=${value%%$'\n'*}
  fi
  value=${value:-${https:-$http}}
  [ -z "$value" ] || echo "$value"
}

# What the build root holds beyond the minimal root: the build dependencies,
# native and for each foreign architecture, lintian, and what the tests need
# when the whole suite runs in the root.
build_packages() {
  local release=$1 arch
  # systemd.pc, which says where units go, moved to systemd-dev in Debian 13.
  [ "$release" = bookworm ] || echo systemd-dev
  echo g++ cmake make pkg-config ca-certificates dpkg-dev file lintian git \
    libre2-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev \
    libgtest-dev libgmock-dev libbenchmark-dev libinih-dev \
    python3 openssl iproute2 util-linux strace systemd man-db libfaketime
  for arch in arm64 armhf; do
    echo "g++-$(triplet "$arch")" pkg-config:$arch libre2-dev:$arch libcurl4-openssl-dev:$arch \
      libssl-dev:$arch
  done
}

# build_root_tarball RELEASE: prints the path of the build root's tarball,
# made first if need be. Its name carries a digest of the package list, so
# that a change to the list makes a new one.
build_root_tarball() {
  local digest tarball
  digest=$(build_packages "$1" | sha256sum | cut -c1-12)
  tarball=$(cache_dir)/$1-amd64-build-$digest.tar
  made_once "$tarball" make_build_root "$1" || return 1
  echo "$tarball"
}

# make_build_root RELEASE TARBALL: the minimal root and the build packages.
make_build_root() {
  local release=$1 tarball=$2 base work
  check_space "$(dirname "$tarball")" "$build_root_space" "the $release build root" || return 1
  base=$(root_tarball "$release" amd64) || return 1
  work=$(mktemp -d "$(dirname "$tarball")/.build-XXXXXX") || return 1
  (
    trap 'rm -rf "$work"' EXIT
    unpack_root "$base" "$work/root" || exit 1
    # Without manuals: a build has no use for them, and some -dev packages of
    # different architectures ship one manual that differs between them.
    echo 'path-exclude=/usr/share/man/*' >"$work/root/etc/dpkg/dpkg.cfg.d/korvu-no-manuals" || exit 1
    in_root "$work/root" -- sh -c "dpkg --add-architecture arm64 && dpkg --add-architecture armhf &&
      apt-get update -q && apt-get install -y --no-install-recommends $(build_packages "$release" | tr '\n' ' ') &&
      apt-get clean" </dev/null >"$work/apt.log" 2>&1 || {
      tail -n 30 "$work/apt.log" >&2
      exit 1
    }
    rm -rf "$work/root/var/lib/apt/lists/"*_* || exit 1
    # It replaces the release's build root of an earlier package list.
    store_root "$work/root" "$tarball" "$(dirname "$tarball")/$release-amd64-build-"*.tar
  )
}

# unpack_root TARBALL DIR: a fresh copy of a root in DIR, with this machine's
# resolver and the settings with which its apt reaches the mirror.
unpack_root() {
  mkdir -p "$2" || return 1
  tar -C "$2" -xf "$1" || {
    echo "debian_root: unpacking $1 failed; if the disk is not full, the tarball is damaged: remove it, and it is made afresh" >&2
    return 1
  }
  reach_mirror "$2"
}

# reach_mirror ROOT [APT_DIR]: gives ROOT this machine's resolver and the
# settings with which its apt reaches the mirror: the files of APT_DIR
# (/etc/apt) that set Acquire:: options, apt.conf (where the Debian
# installer writes the proxy) and those of apt.conf.d/.
reach_mirror() {
  local root=$1 dir=${2:-/etc/apt} setting
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # A package's own settings file stays out: it would meet the package's
  # copy as a changed conffile.
  for setting in $(grep -il 'acquire' "$dir/apt.conf" "$dir"/apt.conf.d/* 2>/dev/null); do
    dpkg -S "$setting" >/dev/null 2>&1 || cp "$setting" "$root/etc/apt/${setting#"$dir"/}"
  done
}

# in_root ROOT [--bind|--ro-bind SOURCE TARGET]... -- COMMAND...: runs
# COMMAND in ROOT with /proc, /sys and /dev mounted and the given directories
# bound, in a mount namespace of its own, so that every mount ends with it.
in_root() {
  local root=$1
  shift
  local binds=()
  while [ "$1" != -- ]; do
    binds+=("$1" "$2" "$3")
    shift 3
  done
  shift
  unshare --mount --propagation private bash -c '
    set -e
    root=$1
    shift
    # The root a mount point of its own, so that the tests in it can make
    # mount namespaces of their own too (unshare --propagation).
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    while [ "$1" != -- ]; do
      mkdir -p "$root$3"
      mount --bind "$2" "$root$3"
      [ "$1" = --bind ] || mount -o remount,bind,ro "$root$3"
      shift 3
    done
    shift
    exec chroot "$root" "$@"
  ' in_root "$root" "${binds[@]}" -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
  elif [ "${1:-}" = --build ]; then
    check_choice release "${2:-}" "${korvu_releases[@]}"
    build_root_tarball "$2"
  elif [ "${1:-}" = --ci ]; then
    # Every root that scripts/test.sh uses, in the order its stages want them.
    build_root_tarball bookworm
    build_root_tarball trixie
  else
    check_choice release "${1:-bookworm}" "${korvu_releases[@]}"
    check_choice architecture "${2:-amd64}" "${korvu_arches[@]}"
    root_tarball "${1:-bookworm}" "${2:-amd64}"
  fi
  exit
fi
