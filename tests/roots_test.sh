#!/usr/bin/env bash
# How scripts/debian_root.sh makes and caches its Debian roots when the disk
# fills or a proxy stands before the mirror, without the mirror: a
# debootstrap on PATH makes a small tree and records the proxies it was
# given, what runs in the roots is left out (in_root, reach_mirror), and the
# real tar, df and apt-config do the rest.
#   - A tar that fails half-way (under a file size limit, as on a full disk)
#     leaves no tarball in the cache, and the build root of an earlier
#     package list stays; a tar that succeeds replaces it.
#   - A cache with too little room (a small tmpfs) is refused before
#     debootstrap runs.
#   - debootstrap reaches the mirror through the proxy that apt's settings
#     name for it (a table of settings, environments and mirrors).
# Needs root (a mount namespace of its own, for the tmpfs).
#
# Usage: roots_test.sh SOURCE_DIR
set -euo pipefail
if [ -z "${KORVU_ROOTS_TEST_INSIDE:-}" ]; then
  if ((EUID != 0)); then
    echo "roots_test: skipped: needs root (a mount namespace)"
    exit 77
  fi
  exec unshare --mount --propagation private env KORVU_ROOTS_TEST_INSIDE=1 bash "$0" "$@"
fi
source "$1/scripts/debian_root.sh"
source "$(dirname "$0")/packaging_lib.sh"
work=$(mktemp -d)
trap 'umount "$work/small" 2>/dev/null; rm -rf "$work"' EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
export KORVU_DEBIAN_MIRROR=http://deb.example.org/debian

# debootstrap --variant=minbase RELEASE TARGET MIRROR: a tree with what the
# makers touch, and a file of 256 KiB; FAKE_LOG gets a line with the proxies
# it was given.
mkdir -p "$work/bin" "$work/failing-tar"
cat >"$work/bin/debootstrap" <<'SH'
#!/usr/bin/env bash
target=${*: -2:1}
echo "debootstrap http_proxy=${http_proxy-none} https_proxy=${https_proxy-none} $*" >>"$FAKE_LOG"
mkdir -p "$target"/{proc,sys,dev,usr/share/filler,etc/apt/apt.conf.d,etc/dpkg/dpkg.cfg.d,var/cache/apt/archives,var/lib/apt/lists}
echo 12.0 >"$target/etc/debian_version"
touch "$target/var/cache/apt/archives/libc6_2.36_amd64.deb" "$target/var/lib/apt/lists/deb.example.org_Packages"
head -c 262144 /dev/urandom >"$target/usr/share/filler/data"
SH
# A tar whose archives stop at 64 KiB: the write fails (EFBIG), as on a full disk.
cat >"$work/failing-tar/tar" <<'SH'
#!/usr/bin/env bash
case " $* " in *" -cf "*) trap '' XFSZ; ulimit -f 64 ;; esac
exec /usr/bin/tar "$@"
SH
chmod +x "$work/bin/debootstrap" "$work/failing-tar/tar"
PATH=$work/bin:$PATH
# The roots' own apt-get update and install; and this machine's resolver and
# apt settings, copied into each root (dpkg -S takes seconds).
in_root() { echo "in_root $*" >>"$FAKE_LOG"; }
eval "real_$(declare -f reach_mirror)"
reach_mirror() { :; }

cases=0
# make_cached WHAT [PATH_FIRST [NAME=VALUE...]]: in a cache of its own (or
# $cache when set), makes the minimal bookworm root (WHAT "root") or the
# build root ("build"), with PATH_FIRST before PATH and the variables given.
# Leaves its status in $status, its output in $dir/out and $dir/err, and
# what debootstrap and in_root saw in $dir/log.
make_cached() {
  local what=$1 path_first=${2:-}
  shift $(($# < 2 ? $# : 2))
  cases=$((cases + 1))
  dir=$work/$cases
  mkdir -p "$dir"
  export KORVU_TEST_CACHE=${cache:-$dir/cache} FAKE_LOG=$dir/log
  : >"$FAKE_LOG"
  status=0
  (
    PATH=${path_first:+$path_first:}$PATH
    for variable in "$@"; do export "${variable?}"; done
    case $what in
      root) root_tarball bookworm amd64 ;;
      build) build_root_tarball bookworm ;;
    esac
  ) >"$dir/out" 2>"$dir/err" || status=$?
}
# tarballs DIR: the files in the cache but the locks, by name.
tarballs() { (cd "$1" && find . -mindepth 1 -maxdepth 1 ! -name '*.lock' -printf '%f\n' | sort | tr '\n' ' '); }

# A root made and cached whole.
make_cached root
minimal=$KORVU_TEST_CACHE/bookworm-amd64-minbase-lists.tar
[ "$status" = 0 ] && [ "$(cat "$dir/out")" = "$minimal" ] || fail "a root: status $status, output '$(cat "$dir/out")', $(cat "$dir/err")"
tar -tf "$minimal" ./usr/share/filler/data >/dev/null 2>&1 || fail "a root: the tarball lacks the root's files"
[ "$(tarballs "$KORVU_TEST_CACHE")" = "bookworm-amd64-minbase-lists.tar " ] ||
  fail "a root: the cache holds $(tarballs "$KORVU_TEST_CACHE")"

make_cached root "$work/failing-tar"
[ "$status" != 0 ] || fail "a tar that fails: status 0"
[ -z "$(tarballs "$KORVU_TEST_CACHE")" ] || fail "a tar that fails: the cache holds $(tarballs "$KORVU_TEST_CACHE")"
grep -q "writing the root's tarball failed" "$dir/err" || fail "a tar that fails: stderr $(cat "$dir/err")"

# The build root of an earlier package list, beside this list's minimal root.
build_cache() {
  cache=$work/build-cache-$cases
  mkdir -p "$cache"
  cp "$minimal" "$cache/"
  cp "$minimal" "$cache/bookworm-amd64-build-000000000000.tar"
}
build_cache
make_cached build "$work/failing-tar"
[ "$status" != 0 ] || fail "a build root whose tar fails: status 0"
[ "$(tarballs "$cache")" = "bookworm-amd64-build-000000000000.tar bookworm-amd64-minbase-lists.tar " ] ||
  fail "a build root whose tar fails: the cache holds $(tarballs "$cache")"
build_cache
make_cached build
[ "$status" = 0 ] && [ "$(tarballs "$cache")" = "$(basename "$(cat "$dir/out")") bookworm-amd64-minbase-lists.tar " ] ||
  fail "a build root: status $status, the cache holds $(tarballs "$cache"); $(cat "$dir/err")"
grep -q 'apt-get install' "$dir/log" || fail "a build root: no packages were installed in it"
unset cache

# Too little room, before anything is made.
mkdir "$work/small"
mount -t tmpfs -o size=32m tmpfs "$work/small"
for what in root build; do
  cache=$work/small
  make_cached "$what"
  [ "$status" != 0 ] && ! grep -q debootstrap "$dir/log" && [ -z "$(tarballs "$cache")" ] ||
    fail "too little room for the $what: status $status, $(cat "$dir/log")"
  grep -q "needs about [0-9.]* GB free in $cache, which has 0.0 GB" "$dir/err" ||
    fail "too little room for the $what: stderr $(cat "$dir/err")"
done
unset cache

# The proxy debootstrap is given: apt's settings (a file of its own, and
# none of this machine's), the environment, the mirror.
mkdir -p "$work/apt/parts"
export APT_CONFIG=$work/apt/apt.conf
printf '#!/bin/sh\necho "$1" >>"%s"\necho http://detected.example:3142\n' "$work/apt/asked" >"$work/apt/detect"
printf '#!/bin/sh\n' >"$work/apt/detect-none"
chmod +x "$work/apt/detect" "$work/apt/detect-none"
while IFS='|' read -r name settings environment mirror want; do
  printf 'Dir::Etc::Parts "%s";\nDir::Etc::Main "%s";\n%s\n' "$work/apt/parts" "$work/apt/none.conf" "$settings" \
    >"$APT_CONFIG"
  # The environment's assignments are words.
  KORVU_DEBIAN_MIRROR=$mirror make_cached root "" $environment
  seen=$(sed -n 's/^debootstrap \(http_proxy=[^ ]* https_proxy=[^ ]*\) .*/\1/p' "$dir/log")
  [ "$status" = 0 ] && [ "$seen" = "$want" ] || fail "$name: debootstrap had '$seen', not '$want' (status $status)"
done <<TABLE
no proxy anywhere|||http://deb.example.org/debian|http_proxy=none https_proxy=none
the http proxy|Acquire::http::Proxy "http://proxy.example:3128";||http://deb.example.org/debian|http_proxy=http://proxy.example:3128 https_proxy=none
an https mirror through the http proxy|Acquire::http::Proxy "http://proxy.example:3128";||https://deb.example.org/debian|http_proxy=none https_proxy=http://proxy.example:3128
an https mirror through its own proxy|Acquire::http::Proxy "http://proxy.example:3128"; Acquire::https::Proxy "http://tls.example:3129";||https://deb.example.org/debian|http_proxy=none https_proxy=http://tls.example:3129
the mirror's own proxy|Acquire::http::Proxy "http://proxy.example:3128"; Acquire::http::Proxy::deb.example.org "http://near.example:8080";||http://deb.example.org:8080/debian|http_proxy=http://near.example:8080 https_proxy=none
another host's proxy|Acquire::http::Proxy::other.example.org "http://near.example:8080";||http://deb.example.org/debian|http_proxy=none https_proxy=none
the settings before the environment|Acquire::http::Proxy "http://proxy.example:3128";|http_proxy=http://env.example:1|http://deb.example.org/debian|http_proxy=http://proxy.example:3128 https_proxy=none
DIRECT for the mirror, before the environment|Acquire::http::Proxy "http://proxy.example:3128"; Acquire::http::Proxy::deb.example.org "DIRECT";|http_proxy=http://env.example:1|http://deb.example.org/debian|http_proxy=none https_proxy=none
the environment when the settings say nothing||http_proxy=http://env.example:1 https_proxy=http://env.example:2|http://deb.example.org/debian|http_proxy=http://env.example:1 https_proxy=http://env.example:2
what Proxy-Auto-Detect answers|Acquire::http::Proxy "http://proxy.example:3128"; Acquire::http::Proxy-Auto-Detect "$work/apt/detect";||http://deb.example.org/debian|http_proxy=http://detected.example:3142 https_proxy=none
Proxy-Auto-Detect silent|Acquire::http::Proxy "http://proxy.example:3128"; Acquire::http::Proxy-Auto-Detect "$work/apt/detect-none";||http://deb.example.org/debian|http_proxy=http://proxy.example:3128 https_proxy=none
a mirror in a directory|Acquire::http::Proxy "http://proxy.example:3128";||file:///srv/debian|http_proxy=none https_proxy=none
TABLE
[ "$(cat "$work/apt/asked" 2>/dev/null)" = http://deb.example.org/debian ] ||
  fail "Proxy-Auto-Detect was asked about '$(cat "$work/apt/asked" 2>/dev/null)', not the mirror"

# The root's own apt gets the proxy too: from apt.conf, where the Debian
# installer writes it, and from apt.conf.d/; other settings stay out.
mkdir -p "$work/etc-apt/apt.conf.d" "$work/reached/etc/apt/apt.conf.d" "$work/reached/etc/apt/preferences.d"
echo 'Acquire::http::Proxy "http://proxy.example:3128/";' >"$work/etc-apt/apt.conf"
echo 'Acquire { https::Proxy "http://tls.example:3129"; };' >"$work/etc-apt/apt.conf.d/80proxy"
echo 'APT::Install-Recommends "false";' >"$work/etc-apt/apt.conf.d/90recommends"
real_reach_mirror "$work/reached" "$work/etc-apt"
reached=$(cd "$work/reached/etc/apt" && find . -type f | sort | tr '\n' ' ')
[ "$reached" = "./apt.conf ./apt.conf.d/80proxy " ] && cmp -s "$work/etc-apt/apt.conf" "$work/reached/etc/apt/apt.conf" ||
  fail "the root's apt settings: $reached"

echo "$cases cases"
finish roots_test
