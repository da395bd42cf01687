#!/usr/bin/env bash
# The libraries of the static build, from Debian's source packages, built
# once per architecture with Zig and cached by their versions:
#   mbedTLS 3.6 (Debian 13's; 2.28 refuses a certificate whose SAN is an IP
#     address), a TLS 1.2 client;
#   libcurl 8.14.1, Debian 13's (the Debian 13 package's libcurl): 7.88 sets
#     up an mbedTLS 3.6 session before giving it a random generator, which
#     3.6 refuses. HTTP and HTTPS only, with proxies, the threaded resolver
#     and IPv6;
#   zlib 1.2.13, the Debian 12 build's: korvu asks for gzip replies, and
#     DNSPod's API and the notification services send them;
#   RE2 20220601, the Debian build's, its Unicode tables made from the
#     unicode-data package as Debian makes them;
#   nlohmann/json and GoogleTest (headers, and the tests' library).
#
#   bash scripts/static_libs.sh ARCH     prints the prefix that holds them
#
# The sources come with `apt-get source` through a private list of Debian's
# deb-src lines (the same mirror as the machine's own lists), so apt checks
# them against the signed archive as it checks packages.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/static_toolchain.sh

arch=${1:?usage: static_libs.sh ARCH}
arch_target "$arch" >/dev/null

sources=(
  "mbedtls 3.6.6-0.1~deb13u1 mbedtls-3.6.6"
  "zlib 1:1.2.13.dfsg-1 zlib-1.2.13.dfsg"
  "curl 8.14.1-2+deb13u7 curl-8.14.1"
  "re2 20220601+dfsg-1 re2-20220601+dfsg"
  "nlohmann-json3 3.11.2-2 nlohmann-json3-3.11.2"
  "googletest 1.12.1-0.2 googletest-1.12.1"
)
# The prefix is named by what made it: the versions and these two scripts,
# their comments aside.
key=$(cat scripts/static_libs.sh scripts/static_toolchain.sh | grep -v '^[[:space:]]*#' |
  sha256sum | cut -c1-12)
prefix=$static_cache/$arch/libs-$key
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

# debian_mirror: the machine's own Debian mirror, as its apt lists name it.
debian_mirror() {
  local uri
  uri=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
    grep -m1 -v security || true)
  echo "${KORVU_DEBIAN_MIRROR:-${uri:-http://deb.debian.org/debian/}}"
}

# The sources, unpacked once for this list of versions: a Debian revision
# changes nothing in the directory's name (curl-8.14.1), so each list has a
# directory of its own.
src=$static_cache/src-$(printf '%s\n' "${sources[@]}" | sha256sum | cut -c1-12)

# fetch_sources: each source package unpacked (with Debian's patches) under
# $src.
fetch_sources() {
  local apt=$static_cache/apt mirror line package version dir
  mirror=$(debian_mirror)
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$src"
  printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$mirror" bookworm "$mirror" trixie >"$apt/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  local updated="" versions newest
  for line in "${sources[@]}"; do
    read -r package version dir <<<"$line"
    [ -d "$src/$dir" ] && continue
    [ -n "$updated" ] || { apt-get "${opts[@]}" -qq update && updated=1; }
    # A Debian revision that the mirror no longer has (a point release or a
    # security update replaced it) gives way to the newest of the same
    # upstream version, which is said: the fixes Debian made since count.
    versions=$(apt-cache "${opts[@]}" showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p')
    if ! grep -qxF -- "$version" <<<"$versions"; then
      newest=$(grep -F -- "${version%-*}-" <<<"$versions" | sort -V | tail -n 1 || true)
      [ -n "$newest" ] || {
        echo "static: the mirror has no $package of upstream version ${version%-*}" >&2
        exit 1
      }
      echo "static: $package $version is gone from the mirror; taking $newest" >&2
      version=$newest
    fi
    (cd "$src" && apt-get "${opts[@]}" -qq source "$package=$version" 2>&1 |
      grep -v 'unsandboxed as root' || true)
    [ -d "$src/$dir" ] || {
      echo "static: apt-get source $package=$version made no $dir" >&2
      exit 1
    }
  done
}

fetch_sources
work=$(mktemp -d "$static_cache/$arch-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
toolchain_write "$arch" "$work/toolchain"
export KORVU_STATIC_PREFIX=$work/prefix
jobs=$(nproc)

# cmake_build NAME SOURCE_DIR ARGS...: configures, builds and installs one
# library into the prefix, small and without its tests and programs.
cmake_build() {
  local name=$1 source=$2
  shift 2
  echo "== static $arch: $name"
  cmake -S "$source" -B "$work/$name" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain/toolchain.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX="$KORVU_STATIC_PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$name.log" 2>&1 || {
    cat "$work/$name.log" >&2
    exit 1
  }
  cmake --build "$work/$name" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name" >>"$work/$name.log" 2>&1 || {
    tail -50 "$work/$name.log" >&2
    exit 1
  }
}


# mbedTLS: a TLS 1.2 client, which DNSPod, the echo services and the
# notification services all speak. No server, DTLS or TLS 1.3 (they would
# cost the routers' flash for nothing korvu needs), no debug strings;
# threading for the two threads that each make their own connections.
# What a client of today's HTTPS servers never meets is left out too, which
# brings the mipsel executable under 2 MiB (2,201,604 -> 2,056,752 bytes
# with the libcurl options below): the ciphers ARIA, Camellia, DES and CCM,
# the key exchanges with finite-field Diffie-Hellman, static ECDH, pre-shared
# keys or EC J-PAKE, the curves below 256 bits, secp256k1, Brainpool and
# Curve448 (secp256r1, secp384r1, secp521r1 and X25519 stay, with AES-GCM,
# ChaCha20-Poly1305 and AES-CBC), renegotiation, the writing of certificates,
# requests and PEM, CRLs, PKCS #5, #7 and #12, LMS, SHA-3, RIPEMD-160, and
# the PSA key store, which TLS 1.2 does not use.
cp -a "$src/mbedtls-3.6.6" "$work/mbedtls-src"
(
  cd "$work/mbedtls-src"
  for option in MBEDTLS_SSL_SRV_C MBEDTLS_SSL_PROTO_TLS1_3 MBEDTLS_SSL_PROTO_DTLS \
    MBEDTLS_SSL_DTLS_ANTI_REPLAY MBEDTLS_SSL_DTLS_HELLO_VERIFY \
    MBEDTLS_SSL_DTLS_CLIENT_PORT_REUSE MBEDTLS_SSL_DTLS_CONNECTION_ID MBEDTLS_SSL_DTLS_SRTP \
    MBEDTLS_SSL_COOKIE_C MBEDTLS_SSL_TICKET_C MBEDTLS_DEBUG_C MBEDTLS_TIMING_C MBEDTLS_NET_C \
    MBEDTLS_SSL_TLS1_3_COMPATIBILITY_MODE MBEDTLS_SELF_TEST \
    MBEDTLS_ARIA_C MBEDTLS_CAMELLIA_C MBEDTLS_DES_C MBEDTLS_CCM_C MBEDTLS_CMAC_C MBEDTLS_NIST_KW_C \
    MBEDTLS_DHM_C MBEDTLS_KEY_EXCHANGE_DHE_RSA_ENABLED MBEDTLS_KEY_EXCHANGE_DHE_PSK_ENABLED \
    MBEDTLS_KEY_EXCHANGE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_RSA_PSK_ENABLED \
    MBEDTLS_KEY_EXCHANGE_ECDHE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_ECJPAKE_ENABLED MBEDTLS_ECJPAKE_C \
    MBEDTLS_KEY_EXCHANGE_ECDH_RSA_ENABLED MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA_ENABLED \
    MBEDTLS_ECP_DP_SECP192R1_ENABLED MBEDTLS_ECP_DP_SECP224R1_ENABLED \
    MBEDTLS_ECP_DP_SECP192K1_ENABLED MBEDTLS_ECP_DP_SECP224K1_ENABLED MBEDTLS_ECP_DP_SECP256K1_ENABLED \
    MBEDTLS_ECP_DP_BP256R1_ENABLED MBEDTLS_ECP_DP_BP384R1_ENABLED MBEDTLS_ECP_DP_BP512R1_ENABLED \
    MBEDTLS_ECP_DP_CURVE448_ENABLED MBEDTLS_SSL_RENEGOTIATION MBEDTLS_SSL_CONTEXT_SERIALIZATION \
    MBEDTLS_X509_CREATE_C MBEDTLS_X509_CRT_WRITE_C MBEDTLS_X509_CSR_WRITE_C MBEDTLS_X509_CSR_PARSE_C \
    MBEDTLS_X509_CRL_PARSE_C MBEDTLS_PEM_WRITE_C MBEDTLS_PKCS5_C MBEDTLS_PKCS7_C MBEDTLS_PKCS12_C \
    MBEDTLS_LMS_C MBEDTLS_SHA3_C MBEDTLS_RIPEMD160_C MBEDTLS_GENPRIME MBEDTLS_VERSION_FEATURES \
    MBEDTLS_CIPHER_MODE_CFB MBEDTLS_CIPHER_MODE_OFB MBEDTLS_CIPHER_MODE_XTS MBEDTLS_CIPHER_MODE_CTR \
    MBEDTLS_CIPHER_PADDING_ONE_AND_ZEROS MBEDTLS_CIPHER_PADDING_ZEROS_AND_LEN \
    MBEDTLS_CIPHER_PADDING_ZEROS MBEDTLS_ECDSA_DETERMINISTIC MBEDTLS_PK_PARSE_EC_EXTENDED \
    MBEDTLS_PK_PARSE_EC_COMPRESSED MBEDTLS_HKDF_C MBEDTLS_PSA_CRYPTO_C MBEDTLS_PSA_CRYPTO_STORAGE_C \
    MBEDTLS_PSA_ITS_FILE_C; do
    python3 scripts/config.py unset "$option"
  done
  # mbedTLS takes its entropy from the getrandom system call only with
  # glibc, and from /dev/urandom otherwise: korvu on musl must run where
  # there is no /dev at all (a container built from nothing, a chroot).
  sed -i 's/^#if ((defined(__linux__) \&\& defined(__GLIBC__)) || defined(__midipix__))$/#if (defined(__linux__) || defined(__midipix__))/' \
    library/entropy_poll.c
  grep -q '^#if (defined(__linux__) || defined(__midipix__))$' library/entropy_poll.c
  python3 scripts/config.py set MBEDTLS_THREADING_C
  # korvu looks a handshake's roots up itself (korvu/net/trusted_roots.h).
  python3 scripts/config.py set MBEDTLS_X509_TRUSTED_CERTIFICATE_CALLBACK
  python3 scripts/config.py set MBEDTLS_THREADING_PTHREAD
)
cmake_build mbedtls "$work/mbedtls-src" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
  -DMBEDTLS_FATAL_WARNINGS=OFF -DGEN_FILES=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
  -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DCMAKE_POLICY_DEFAULT_CMP0069=NEW

# zlib, for gzip replies, with its own configure: its CMake wants the
# Windows resource file that Debian's source leaves out.
echo "== static $arch: zlib"
cp -a "$src/zlib-1.2.13.dfsg" "$work/zlib-src"
(
  cd "$work/zlib-src"
  CC="$work/toolchain/zig-cc" AR="$work/toolchain/zig-ar" RANLIB="$work/toolchain/zig-ranlib" \
    CFLAGS="-Os -ffunction-sections -fdata-sections" \
    ./configure --static --prefix="$KORVU_STATIC_PREFIX" &&
    make -j "$jobs" libz.a && make install
) >"$work/zlib.log" 2>&1 || {
  tail -50 "$work/zlib.log" >&2
  exit 1
}

# libcurl: what korvu uses and nothing more: of the ways to log in to a
# proxy, Basic, libcurl's default, which korvu keeps (it sets no other). The
# trusted roots are korvu's to set, so the library has none built in.
cmake_build curl "$src/curl-8.14.1" -DHTTP_ONLY=ON -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF \
  -DMBEDTLS_INCLUDE_DIR="$KORVU_STATIC_PREFIX/include" \
  -DMBEDTLS_LIBRARY="$KORVU_STATIC_PREFIX/lib/libmbedtls.a" \
  -DMBEDX509_LIBRARY="$KORVU_STATIC_PREFIX/lib/libmbedx509.a" \
  -DMBEDCRYPTO_LIBRARY="$KORVU_STATIC_PREFIX/lib/libmbedcrypto.a" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF \
  -DENABLE_CURL_MANUAL=OFF -DCURL_ZLIB=ON \
  -DZLIB_INCLUDE_DIR="$KORVU_STATIC_PREFIX/include" -DZLIB_LIBRARY="$KORVU_STATIC_PREFIX/lib/libz.a" \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NETRC=ON \
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_FORM_API=ON \
  -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_PROGRESS_METER=ON \
  -DCURL_DISABLE_DIGEST_AUTH=ON -DCURL_DISABLE_KERBEROS_AUTH=ON -DCURL_DISABLE_NEGOTIATE_AUTH=ON \
  -DCURL_DISABLE_AWS=ON -DCURL_DISABLE_BEARER_AUTH=ON -DCURL_DISABLE_SHUFFLE_DNS=ON \
  -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_HEADERS_API=ON -DCURL_DISABLE_BINDLOCAL=ON \
  -DCURL_DISABLE_SHA512_256=ON -DCURL_DISABLE_IPFS=ON -DCURL_DISABLE_PARSEDATE=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DENABLE_THREADED_RESOLVER=ON

# RE2: the three tables that Debian's source leaves out are made from the
# Unicode data as Debian's build makes them.
cp -a "$src/re2-20220601+dfsg" "$work/re2-src"
(
  cd "$work/re2-src"
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
)
cmake_build re2 "$work/re2-src" -DRE2_BUILD_TESTING=OFF
# korvu finds RE2 with pkg-config; RE2's CMake writes no .pc.
mkdir -p "$KORVU_STATIC_PREFIX/lib/pkgconfig"
cat >"$KORVU_STATIC_PREFIX/lib/pkgconfig/re2.pc" <<EOF
prefix=$KORVU_STATIC_PREFIX
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: 9.0.0
Cflags: -I\${prefix}/include -pthread
Libs: -L\${prefix}/lib -lre2 -pthread
EOF

cmake_build json "$src/nlohmann-json3-3.11.2" -DJSON_BuildTests=OFF -DJSON_Install=ON
cmake_build googletest "$src/googletest-1.12.1" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON

# The licences that ship with each binary.
mkdir -p "$KORVU_STATIC_PREFIX/licenses"
cp "$src/mbedtls-3.6.6/LICENSE" "$KORVU_STATIC_PREFIX/licenses/mbedtls"
cp "$src/curl-8.14.1/COPYING" "$KORVU_STATIC_PREFIX/licenses/curl"
cp "$src/zlib-1.2.13.dfsg/LICENSE" "$KORVU_STATIC_PREFIX/licenses/zlib"
cp "$src/re2-20220601+dfsg/LICENSE" "$KORVU_STATIC_PREFIX/licenses/re2"
cp "$src/nlohmann-json3-3.11.2/LICENSE.MIT" "$KORVU_STATIC_PREFIX/licenses/nlohmann-json"

mkdir -p "$(dirname "$prefix")"
rm -rf "$prefix"
# The prefix's own paths (RE2's .pc, the CMake packages) name the work
# directory: they are rewritten for where it is kept. Only text files: a
# path of another length written into an archive would break it.
grep -rlIF "$work/prefix" "$KORVU_STATIC_PREFIX" | while read -r file; do
  sed -i "s|$work/prefix|$prefix|g" "$file"
done
mv "$KORVU_STATIC_PREFIX" "$prefix"
touch "$prefix/.done"
# What older versions or scripts made is not used again.
find "$static_cache/$arch" -maxdepth 1 -name 'libs-*' ! -path "$prefix" -exec rm -rf {} +
find "$static_cache" -maxdepth 1 -name 'src*' ! -path "$src" -exec rm -rf {} +
echo "$prefix"
