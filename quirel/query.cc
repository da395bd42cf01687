// The queries on a loaded document: GetString, GetNames and GetNameKeys, and
// the pattern filter the last two share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "quirel/detail/index.h"
#include "quirel/quirel.h"

namespace quirel {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when its
// first byte begins none: a stray continuation byte, a lead byte without its
// continuations, an overlong form, a surrogate or a code point past U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return 0;
  if (s[0] < 0x80) return 1;
  auto tail = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (s[0] >= 0xC2 && s[0] <= 0xDF) return tail(1) ? 2 : 0;
  if (s[0] >= 0xE0 && s[0] <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (s[0] == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (s[0] == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (s[0] >= 0xF0 && s[0] <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (s[0] == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (s[0] == 0xF4 && s[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// `text` with each byte that begins no valid sequence turned into U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// A search for `pattern` in each text that `texts` yields, RE2's own logging
// off: the library prints nothing, and a bad pattern simply matches nothing.
// Compiling it once answers exactly as compiling it for each text would.
class Filter {
 public:
  explicit Filter(std::string_view pattern) {
    if (pattern.empty()) return;
    RE2::Options options;
    options.set_log_errors(false);
    re_.emplace(re2::StringPiece(pattern.data(), pattern.size()), options);
  }
  bool ok() const { return !re_ || re_->ok(); }
  bool matches(std::string_view text) const {
    if (!re_) return true;
    // RE2 reads UTF-8, where "." and "[^>]" never match a byte that belongs
    // to no valid sequence: a section name saved in GBK would match nothing.
    // Such a byte is one character here, the replacement character U+FFFD.
    std::string replaced;
    if (!IsValidUtf8(text)) {
      replaced = ReplaceInvalidUtf8(text);
      text = replaced;
    }
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }

 private:
  std::optional<RE2> re_;  // none: everything matches
};

}  // namespace

std::string Quirel::GetString(std::string_view section, std::string_view key) const {
  return QUIREL_WITH_INDEX([&](const auto& index) {
    const std::size_t s = index.find(section);
    if (s == index.kMissing) return std::string();
    const auto* entry = index.find(s, key);
    return entry == nullptr ? std::string() : std::string(index.value(*entry));
  });
}

std::vector<std::string> Quirel::GetNames(std::string_view pattern) const {
  return QUIREL_WITH_INDEX([&](const auto& index) {
    std::vector<std::string> names;
    const Filter filter(pattern);
    if (!filter.ok()) return names;
    for (std::size_t s = 0; s < index.sectionCount(); ++s) {
      if (filter.matches(index.name(s))) names.emplace_back(index.name(s));
    }
    return names;
  });
}

std::vector<std::string> Quirel::GetNameKeys(std::string_view section,
                                             std::string_view pattern) const {
  return QUIREL_WITH_INDEX([&](const auto& index) {
    std::vector<std::string> keys;
    const std::size_t s = index.find(section);
    if (s == index.kMissing) return keys;
    const Filter filter(pattern);
    if (!filter.ok()) return keys;
    index.forEachEntry(s, [&](const auto& entry) {
      const std::string_view key = index.key(entry);
      if (filter.matches(key)) keys.emplace_back(key);
    });
    return keys;
  });
}

}  // namespace quirel
