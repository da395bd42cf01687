#include "quirel/unicode.h"

namespace quirel {

namespace {

// Every White_Space code point is either ASCII or one of these encodings.
// Each is a complete, valid UTF-8 sequence that begins with a lead byte, so
// matching one at either end of a text gives the same answer as decoding the
// text from its start: a lead byte can never be the tail of an earlier
// sequence.
//   U+0085 C2 85        U+00A0 C2 A0        U+1680 E1 9A 80
//   U+2000..U+200A E2 80 80..8A             U+2028 E2 80 A8   U+2029 E2 80 A9
//   U+202F E2 80 AF     U+205F E2 81 9F     U+3000 E3 80 80
bool IsAsciiWhiteSpace(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// `s` holds exactly the bytes of one candidate character.
std::size_t MultiByteWhiteSpace(const unsigned char* s, std::size_t n) {
  if (n == 2 && s[0] == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0)) return 2;
  if (n != 3) return 0;
  if (s[0] == 0xE1) return (s[1] == 0x9A && s[2] == 0x80) ? 3 : 0;
  if (s[0] == 0xE3) return (s[1] == 0x80 && s[2] == 0x80) ? 3 : 0;
  if (s[0] != 0xE2) return 0;
  if (s[1] == 0x80) {
    unsigned char c = s[2];
    return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
  }
  return (s[1] == 0x81 && s[2] == 0x9F) ? 3 : 0;
}

}  // namespace

std::size_t WhiteSpacePrefix(std::string_view text) {
  if (text.empty()) return 0;
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[0] < 0x80) return IsAsciiWhiteSpace(s[0]) ? 1 : 0;
  if (s[0] == 0xC2 && text.size() >= 2) return MultiByteWhiteSpace(s, 2);
  if (text.size() >= 3) return MultiByteWhiteSpace(s, 3);
  return 0;
}

std::size_t WhiteSpaceSuffix(std::string_view text) {
  std::size_t n = text.size();
  if (n == 0) return 0;
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[n - 1] < 0x80) return IsAsciiWhiteSpace(s[n - 1]) ? 1 : 0;
  if (n >= 2 && MultiByteWhiteSpace(s + n - 2, 2)) return 2;
  if (n >= 3 && MultiByteWhiteSpace(s + n - 3, 3)) return 3;
  return 0;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  while (std::size_t n = WhiteSpacePrefix(text)) text.remove_prefix(n);
  while (std::size_t n = WhiteSpaceSuffix(text)) text.remove_suffix(n);
  return text;
}

}  // namespace quirel
