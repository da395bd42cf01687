// Fuzz target for the INI reader and writer: arbitrary bytes are loaded as an
// INI file's content. The loaded document must keep the reader's invariants,
// and rendering it with String() and loading that text again must give the
// same sections, keys and values, except where the writer's documented losses
// apply: a value that begins or ends with white space outside RE2's \s
// (vertical tab, U+00A0, U+3000, ...) is written without quotes and loses it,
// and a key that begins with "[" written on a line that ends with "]" reads
// back as a section header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quirel/quirel.h"
#include "quirel/unicode.h"

#include "fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kImplicitSection = "BuiltCommon";

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // key, value

  bool operator==(const Section&) const = default;
};
using Document = std::vector<Section>;

// Everything the queries reveal, in document order.
Document Snapshot(const quirel::Quirel& ini) {
  Document document;
  for (const std::string& name : ini.GetNames("")) {
    Section section{name, {}};
    for (const std::string& key : ini.GetNameKeys(name, "")) {
      section.entries.emplace_back(key, ini.GetString(name, key));
    }
    document.push_back(std::move(section));
  }
  return document;
}

bool Trimmed(std::string_view text) {
  return quirel::WhiteSpacePrefix(text) == 0 && quirel::WhiteSpaceSuffix(text) == 0;
}

void CheckInvariants(const quirel::Quirel& ini, const Document& document, std::string_view input) {
  FUZZ_CHECK(!document.empty());
  FUZZ_CHECK(document.front().name == kImplicitSection);
  FUZZ_CHECK(ini.GetNameKeys("", "") == ini.GetNameKeys(kImplicitSection, ""));
  std::set<std::string_view> names;
  for (const Section& section : document) {
    FUZZ_CHECK(!section.name.empty());
    FUZZ_CHECK(names.insert(section.name).second);
    FUZZ_CHECK(section.name.find('\n') == std::string::npos);
    FUZZ_CHECK(Trimmed(section.name));
    FUZZ_CHECK(section.name == kImplicitSection ||
               input.find(section.name) != std::string_view::npos);
    std::set<std::string_view> keys;
    for (const auto& [key, value] : section.entries) {
      FUZZ_CHECK(!key.empty());
      FUZZ_CHECK(keys.insert(key).second);
      FUZZ_CHECK(Trimmed(key));
      FUZZ_CHECK(key.front() != '#' && key.front() != ';');
      FUZZ_CHECK(key.find('\n') == std::string::npos);
      FUZZ_CHECK(value.find('\n') == std::string::npos);
      FUZZ_CHECK(input.find(key) != std::string_view::npos);
      FUZZ_CHECK(input.find(value) != std::string_view::npos);
      if (section.name == kImplicitSection) FUZZ_CHECK(ini.GetString("", key) == value);
    }
  }
}

// RE2's \s, which the writer tests to decide on quotes: tab, line feed, form
// feed, carriage return and space; not the vertical tab.
bool IsPerlSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

bool QuotePaired(std::string_view value) {
  return value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back();
}

// What reading back the line the writer makes of `key` and `value` gives as
// the value; nothing when the line reads back as a section header.
std::optional<std::string> ValueReadBack(std::string_view key, std::string_view value) {
  if (!value.empty() && (IsPerlSpace(value.front()) || IsPerlSpace(value.back()))) {
    return std::string(value);  // written in double quotes
  }
  if (QuotePaired(value)) return std::string(value);  // written in another pair of quotes
  // Written as it is: the reader cuts white space and removes a quote pair.
  std::string_view cut = quirel::TrimWhiteSpace(value);
  if (key.front() == '[' && !cut.empty() && cut.back() == ']') return std::nullopt;
  if (QuotePaired(cut)) cut = cut.substr(1, cut.size() - 2);
  return std::string(cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quirel::Quirel ini;
  FUZZ_CHECK(!ini.LoadText(input));
  const Document document = Snapshot(ini);
  CheckInvariants(ini, document, input);

  // The document as String() writes it and LoadText reads it back.
  Document expected = document;
  for (Section& section : expected) {
    for (auto& [key, value] : section.entries) {
      std::optional<std::string> readBack = ValueReadBack(key, value);
      if (!readBack) return 0;  // the line turns into a header: sections shift
      value = std::move(*readBack);
    }
  }
  const std::string text = ini.String();
  quirel::Quirel again;
  FUZZ_CHECK(!again.LoadText(text));
  FUZZ_CHECK(Snapshot(again) == expected);
  // Rendering does not change the document.
  FUZZ_CHECK(Snapshot(ini) == document);
  return 0;
}
