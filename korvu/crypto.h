// The hashes korvu computes itself: SHA-256 and HMAC-SHA256 for API 3.0's
// TC3 signature and the DingTalk and Feishu signatures, base64 for the
// latter, and wiping a secret from memory. One seam with an implementation
// per crypto library: the Debian build keeps the system's libcrypto
// (crypto_openssl.cc); the static build for routers uses the TLS library it
// links with libcurl (crypto_mbedtls.cc).

#ifndef KORVU_CRYPTO_H_
#define KORVU_CRYPTO_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvu::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 of `data`; false when the library failed.
bool Sha256(std::string_view data, Sha256Digest& out);

// HMAC-SHA256 of `data` keyed by `key`; false when the library failed.
bool HmacSha256(std::string_view key, std::string_view data, Sha256Digest& out);

// Standard base64 with padding, on one line.
std::string Base64(const unsigned char* data, std::size_t size);

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps,
// for keys that must not outlive their use in memory.
void Wipe(void* data, std::size_t size);

// What a key held in a Sha256Digest is seen as by HmacSha256.
inline std::string_view View(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace korvu::crypto

#endif  // KORVU_CRYPTO_H_
