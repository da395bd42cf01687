#include "quirel/unicode.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quirel {
namespace {

std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The Unicode White_Space property, written out independently of the table
// the library uses.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

TEST(WhiteSpaceTest, EveryCodePointAtEitherEnd) {
  int wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates have no UTF-8 form
    const std::string s = Utf8(c);
    const std::size_t want = IsWhiteSpace(c) ? s.size() : 0;
    // Neighbours that are no white space must not change the answer.
    if (WhiteSpacePrefix(s) != want || WhiteSpacePrefix(s + "x") != want ||
        WhiteSpaceSuffix(s) != want || WhiteSpaceSuffix("x" + s) != want) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
      if (++wrong == 10) return;
    }
  }
}

TEST(WhiteSpaceTest, BrokenUtf8IsNoWhiteSpace) {
  struct Case {
    std::string_view text;
    std::size_t prefix;
    std::size_t suffix;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"\xA0", 0, 0},              // lone continuation byte of U+00A0
      {"\x85", 0, 0},              // lone continuation byte of U+0085
      {"\xC2", 0, 0},              // lead byte without its tail
      {"\xE2\x80", 0, 0},          // U+2000 cut short
      {"\xE3\x80", 0, 0},          // U+3000 cut short
      {"\xC0\xA0", 0, 0},          // overlong encoding of U+0020
      {"\xE0\x80\xA0", 0, 0},      // overlong encoding of U+0020
      {"\xE2\xC2\xA0", 0, 2},      // a broken lead byte, then U+00A0
      {"\xC2\xA0\x80", 2, 0},      // U+00A0, then a stray continuation byte
      {"\xF0\xE3\x80\x80", 0, 3},  // a broken lead byte, then U+3000
      {"\xEF\xBB\xBF", 0, 0},      // byte-order mark U+FEFF
      {"\xE2\x80\x8B", 0, 0},      // zero-width space U+200B
      {"\xE1\xA0\x8E", 0, 0},      // U+180E, no longer White_Space
      {" \xC2\xA0", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(WhiteSpacePrefix(c.text), c.prefix);
    EXPECT_EQ(WhiteSpaceSuffix(c.text), c.suffix);
  }
}

TEST(WhiteSpaceTest, TrimCutsOnlyTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xE3\x80\x80\xC2\xA0 x \xE2\x80\xA8\xC2\x85", "x"},
      {" a \xE3\x80\x80 b ", "a \xE3\x80\x80 b"},
      {"\xEF\xBB\xBF x ", "\xEF\xBB\xBF x"},
      {" \xA0 ", "\xA0"},
      {"\xE2\x80\x8B \xE2\x80\x8B", "\xE2\x80\x8B \xE2\x80\x8B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    std::string_view trimmed = TrimWhiteSpace(c.text);
    EXPECT_EQ(trimmed, c.want);
    // A view into the text itself, not a copy.
    if (!trimmed.empty()) {
      EXPECT_GE(trimmed.data(), c.text.data());
      EXPECT_LE(trimmed.data() + trimmed.size(), c.text.data() + c.text.size());
    }
  }
}

}  // namespace
}  // namespace quirel
