// Fuzz target for the address-echo reply: arbitrary bytes as the echo
// service's body go through the white-space trim, the address parser and the
// canonical text, for the IPv4 list and the IPv6 list. The IPv4 result is an
// error or canonical dotted IPv4 text that parses back to itself; the IPv6
// result is an error or canonical text of an address in 2000::/3 (judged on
// inet_pton's bytes); the parser agrees with inet_pton on every text
// without leading zeros (which inet_pton refuses and the parser allows).

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include "korvu/address.h"
#include "korvu/net/echo.h"
#include "quirel/unicode.h"

#include "fuzz/fuzz_check.h"

namespace {

constexpr std::size_t kMaxEchoBody = 64 * 1024;

using Bytes = std::array<unsigned char, 16>;

// The 16-byte form of an address text as inet_pton reads it, IPv4 as an
// IPv4-mapped IPv6 address; nothing when inet_pton refuses it.
std::optional<Bytes> InetPton(std::string_view text) {
  const std::string copy(text);
  Bytes bytes{};
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return bytes;
  in_addr v4;
  if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) return std::nullopt;
  bytes.fill(0);
  bytes[10] = bytes[11] = 0xff;
  std::memcpy(bytes.data() + 12, &v4, 4);
  return bytes;
}

// True when no run of hexadecimal digits begins with a zero that another
// digit follows: inet_pton refuses "010" in IPv4 and "00001" in IPv6 groups.
bool WithoutLeadingZeros(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    bool runStart = i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]));
    if (runStart && text[i] == '0' && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return false;
    }
  }
  return true;
}

// Canonical text: lower-case, no leading zeros, and the same text again when
// parsed.
void CheckCanonical(const std::string& canonical) {
  FUZZ_CHECK(!canonical.empty() && canonical.size() <= 39);
  FUZZ_CHECK(korvu::CanonicalAddress(canonical) == canonical);
  FUZZ_CHECK(WithoutLeadingZeros(canonical));
  for (char c : canonical) {
    FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') || c == '.' ||
               c == ':');
  }
  // The same address as inet_pton reads it.
  FUZZ_CHECK(InetPton(canonical).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = quirel::TrimWhiteSpace(body);
  FUZZ_CHECK(quirel::TrimWhiteSpace(trimmed) == trimmed);
  const std::optional<std::string> canonical = korvu::CanonicalAddress(trimmed);
  if (canonical) {
    CheckCanonical(*canonical);
    // Mapped and plain IPv4 addresses are written dotted, nothing else is.
    const std::optional<Bytes> bytes = InetPton(*canonical);
    const bool mapped = std::memcmp(bytes->data(), "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0;
    FUZZ_CHECK(mapped == (canonical->find(':') == std::string::npos));
  }
  if (trimmed.find('\0') == std::string_view::npos && WithoutLeadingZeros(trimmed)) {
    const std::optional<Bytes> expected = InetPton(trimmed);
    FUZZ_CHECK(canonical.has_value() == expected.has_value());
    if (canonical) FUZZ_CHECK(InetPton(*canonical) == expected);
  }

  const auto address = korvu::ParseEchoBody(body);
  if (address) {
    FUZZ_CHECK(body.size() <= kMaxEchoBody);
    FUZZ_CHECK(canonical == *address);
    FUZZ_CHECK(address->find(':') == std::string::npos);
    const auto again = korvu::ParseEchoBody(*address);
    FUZZ_CHECK(again && *again == *address);
  } else {
    FUZZ_CHECK(address.error().message() == "ip not found");
    FUZZ_CHECK(body.size() > kMaxEchoBody || !canonical ||
               canonical->find(':') != std::string::npos);
  }

  // The IPv6 list: one global unicast address (2000::/3) or nothing.
  const auto v6 = korvu::ParseEchoBody(body, korvu::AddressFamily::kIpv6);
  const std::optional<Bytes> v6Bytes = canonical ? InetPton(*canonical) : std::nullopt;
  const bool global = v6Bytes && ((*v6Bytes)[0] & 0xe0) == 0x20;
  FUZZ_CHECK(v6.has_value() == (body.size() <= kMaxEchoBody && global));
  if (v6) {
    FUZZ_CHECK(canonical == *v6);
    FUZZ_CHECK(v6->find(':') != std::string::npos);
    const auto again = korvu::ParseEchoBody(*v6, korvu::AddressFamily::kIpv6);
    FUZZ_CHECK(again && *again == *v6);
  } else {
    FUZZ_CHECK(v6.error().message() == "ip not found");
  }
  return 0;
}
