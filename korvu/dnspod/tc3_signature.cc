#include "korvu/dnspod/tc3_signature.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "korvu/crypto.h"

namespace korvu {
namespace {

using Digest = crypto::Sha256Digest;

// Wipes a derived key when it goes out of scope, on every path.
struct WipedDigest {
  Digest bytes{};
  WipedDigest() = default;
  WipedDigest(const WipedDigest&) = delete;
  WipedDigest& operator=(const WipedDigest&) = delete;
  ~WipedDigest() { crypto::Wipe(bytes.data(), bytes.size()); }
};

std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xf];
  }
  return out;
}

bool Sha256Hex(std::string_view data, std::string& hex) {
  Digest digest;
  if (!crypto::Sha256(data, digest)) return false;
  hex = Hex(digest.data(), digest.size());
  return true;
}

// A header value as signed: white space cut from both ends, lower case.
std::string Canonical(std::string_view value) {
  const std::string_view space = " \t";
  const std::size_t first = value.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  value = value.substr(first, value.find_last_not_of(space) - first + 1);
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string Tc3Date(std::int64_t timestamp) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds(seconds(timestamp)));
  const year_month_day date(day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::expected<Tc3Signature, Error> SignTc3(const Tc3Request& r) {
  const Error failed("cannot compute the request signature");
  Tc3Signature s;
  s.date = Tc3Date(r.timestamp);
  std::string headers =
      "content-type:" + Canonical(r.contentType) + "\nhost:" + Canonical(r.host) + "\n";
  std::string signedHeaders = "content-type;host";
  if (!r.action.empty()) {
    headers += "x-tc-action:" + Canonical(r.action) + "\n";
    signedHeaders += ";x-tc-action";
  }
  if (!Sha256Hex(r.body, s.hashedBody)) return std::unexpected(failed);
  const std::string canonicalRequest =
      "POST\n/\n\n" + headers + "\n" + signedHeaders + "\n" + s.hashedBody;
  if (!Sha256Hex(canonicalRequest, s.hashedCanonicalRequest)) return std::unexpected(failed);
  const std::string scope = s.date + "/" + std::string(r.service) + "/tc3_request";
  const std::string toSign = "TC3-HMAC-SHA256\n" + std::to_string(r.timestamp) + "\n" + scope +
                             "\n" + s.hashedCanonicalRequest;

  // The key chain: HMAC("TC3" + key, date) -> service -> "tc3_request".
  std::string secret = "TC3" + std::string(r.secretKey);
  WipedDigest dateKey, serviceKey, signingKey;
  Digest signature;
  const bool ok =
      crypto::HmacSha256(secret, s.date, dateKey.bytes) &&
      crypto::HmacSha256(crypto::View(dateKey.bytes), r.service, serviceKey.bytes) &&
      crypto::HmacSha256(crypto::View(serviceKey.bytes), "tc3_request", signingKey.bytes) &&
      crypto::HmacSha256(crypto::View(signingKey.bytes), toSign, signature);
  crypto::Wipe(secret.data(), secret.size());
  if (!ok) return std::unexpected(failed);
  s.signature = Hex(signature.data(), signature.size());
  s.authorization = "TC3-HMAC-SHA256 Credential=" + std::string(r.secretId) + "/" + scope +
                    ", SignedHeaders=" + signedHeaders + ", Signature=" + s.signature;
  return s;
}

}  // namespace korvu
