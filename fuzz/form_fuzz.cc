// Fuzz target for the form encoding that every request to the provider goes
// through: encoding a form and decoding the text again as
// application/x-www-form-urlencoded gives its fields back, byte for byte, in
// the byte order of their names, and the text holds only the characters the
// encoding allows.
//
// The input spells a form: one field per line, the name and its texts
// separated by tabs ("name<TAB>text<TAB>text"); "\xx" with two hexadecimal
// digits stands for that byte, so a seed can hold a tab, a line feed or any
// other byte and still be read.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvu/net/http.h"

#include "fuzz/fuzz_check.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The form the input spells, and its fields as pairs in the order of the
// input.
korvu::Form ReadForm(std::string_view input, Pairs& inInputOrder) {
  korvu::Form form;
  for (std::string_view line : Split(input, '\n')) {
    std::vector<std::string_view> fields = Split(line, '\t');
    const std::string name = Unescape(fields[0]);
    std::vector<std::string>& texts = form[name];
    for (std::size_t i = 1; i < fields.size(); ++i) {
      texts.push_back(Unescape(fields[i]));
      inInputOrder.emplace_back(name, texts.back());
    }
  }
  return form;
}

// True when `a` comes before `b` in unsigned byte order, a prefix first.
bool BytesBefore(const std::string& a, const std::string& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The decoder a server applies: pairs split at "&", name and text at the first
// "=", "+" as a space and "%XX" as a byte. Nothing when the text is not one
// that the encoder may write.
std::optional<std::string> DecodeComponent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Upper-case hexadecimal digits only.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0 || std::islower(static_cast<unsigned char>(text[i + 1])) ||
          std::islower(static_cast<unsigned char>(text[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
               c == '~') {
      out += c;
    } else {
      return std::nullopt;  // a byte the encoder must have escaped
    }
  }
  return out;
}

std::optional<Pairs> DecodeForm(std::string_view text) {
  Pairs pairs;
  if (text.empty()) return pairs;
  for (std::string_view pair : Split(text, '&')) {
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::optional<std::string> name = DecodeComponent(pair.substr(0, equals));
    std::optional<std::string> value = DecodeComponent(pair.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pairs expected;
  const korvu::Form form =
      ReadForm(std::string_view(reinterpret_cast<const char*>(data), size), expected);
  // What the provider must read: one pair per text, names in unsigned byte
  // order, the texts of one name in the order given. Sorted here by insertion
  // (the inputs are small), apart from the std::map the encoder walks.
  for (std::size_t i = 1; i < expected.size(); ++i) {
    for (std::size_t j = i; j > 0 && BytesBefore(expected[j].first, expected[j - 1].first); --j) {
      std::swap(expected[j], expected[j - 1]);
    }
  }
  const std::string encoded = korvu::EncodeForm(form);
  const std::optional<Pairs> decoded = DecodeForm(encoded);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == expected);
  FUZZ_CHECK(korvu::EncodeForm(form) == encoded);
  return 0;
}
