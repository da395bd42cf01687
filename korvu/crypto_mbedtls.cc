#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "korvu/crypto.h"

namespace korvu::crypto {

bool Sha256(std::string_view data, Sha256Digest& out) {
  return mbedtls_sha256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                        out.data(), /*is224=*/0) == 0;
}

bool HmacSha256(std::string_view key, std::string_view data, Sha256Digest& out) {
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  return sha256 != nullptr &&
         mbedtls_md_hmac(sha256, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         out.data()) == 0;
}

std::string Base64(const unsigned char* data, std::size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  std::size_t length = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text.data()), text.size(), &length,
                            data, size) != 0) {
    return "";
  }
  text.resize(length);
  return text;
}

void Wipe(void* data, std::size_t size) { mbedtls_platform_zeroize(data, size); }

}  // namespace korvu::crypto
