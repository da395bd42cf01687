// The TC3-HMAC-SHA256 signature that Tencent Cloud's API 3.0 asks of every
// request: what the Authorization header carries instead of the key.

#ifndef KORVU_DNSPOD_TC3_SIGNATURE_H_
#define KORVU_DNSPOD_TC3_SIGNATURE_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korvu/error.h"

namespace korvu {

// One POST to the path "/" to be signed. The signed headers are
// content-type, host and, when `action` is not empty, x-tc-action.
struct Tc3Request {
  std::string_view secretId;
  std::string_view secretKey;  // never copied beyond the key derivation
  std::string_view service;    // "dnspod"
  std::string_view host;
  std::string_view contentType;
  std::string_view action;
  std::string_view body;
  std::int64_t timestamp = 0;  // Unix time, seconds
};

// A signature and the steps that lead to it, each lower-case hex.
struct Tc3Signature {
  std::string date;  // YYYY-MM-DD, the UTC date of the timestamp
  std::string hashedBody;
  std::string hashedCanonicalRequest;
  std::string signature;
  // The whole Authorization header value: "TC3-HMAC-SHA256 Credential=...,
  // SignedHeaders=..., Signature=...". Holds the SecretId, never the key.
  std::string authorization;
};

// The UTC date of `timestamp` as YYYY-MM-DD, whatever the local time zone.
std::string Tc3Date(std::int64_t timestamp);

// Signs `request`. Fails only when libcrypto does (out of memory); the
// error text never holds the key. Thread-safe. The key material derived
// from the SecretKey is wiped before returning.
std::expected<Tc3Signature, Error> SignTc3(const Tc3Request& request);

}  // namespace korvu

#endif  // KORVU_DNSPOD_TC3_SIGNATURE_H_
