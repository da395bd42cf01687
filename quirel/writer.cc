// Rendering a document back to INI text (String).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quirel/detail/huge_pages.h"
#include "quirel/detail/index.h"
#include "quirel/detail/quotes.h"
#include "quirel/platform.h"
#include "quirel/quirel.h"

namespace quirel {

namespace {

using internal::IsQuoted;

// The characters of RE2's \s class (tab, line feed, form feed, carriage
// return, space). They are all ASCII, so one byte at either end of a value
// decides whether "^\s|\s$" matches it, whatever the rest holds.
bool IsRegexpSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The quote character the writer puts around `value`, or 0 for none.
char QuoteFor(std::string_view value) {
  if (!value.empty() && (IsRegexpSpace(value.front()) || IsRegexpSpace(value.back()))) {
    return '"';  // unquoted, the reader would cut this white space away
  }
  if (IsQuoted(value)) {
    // The reader would take this pair of quotes away; a pair of another kind
    // around it is taken instead.
    return value.front() == '"' ? '`' : '"';
  }
  return 0;
}

char* Put(char* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Asks for huge pages under a large string that is about to be written:
// touching its fresh memory 4 KiB at a time costs more than writing it.
void AdviseHugePages(char* begin, std::size_t size) {
  if (size < 2 * internal::kHugePage) return;
  const auto start =
      internal::RoundUp(reinterpret_cast<std::uintptr_t>(begin), internal::kHugePage);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(begin) + size) / internal::kHugePage * internal::kHugePage;
  if (end > start) platform::AdviseHugePages(reinterpret_cast<void*>(start), end - start);
}

}  // namespace

std::string Quirel::String() const {
  return QUIREL_WITH_INDEX([&](const auto& index) {
    // The implicit section is the first; its keys open the text without a
    // header. An empty line sets each header apart from what stands before.
    // First the exact size, so the text is written once, in place.
    std::size_t size = 0;
    bool empty = true;
    for (std::size_t s = 0; s < index.sectionCount(); ++s) {
      if (s != 0) {
        size += (empty ? 0 : 2) + index.name(s).size() + 2;
        empty = false;
      }
      index.forEachEntry(s, [&](const auto& entry) {
        const std::string_view value = index.value(entry);
        size += (empty ? 0 : 1) + entry.keyLength + 3 + value.size() + (QuoteFor(value) ? 2 : 0);
        empty = false;
      });
    }
    std::string text;
    text.reserve(size);
    AdviseHugePages(text.data(), size);
    text.resize_and_overwrite(size, [&](char* begin, std::size_t) {
      char* out = begin;
      for (std::size_t s = 0; s < index.sectionCount(); ++s) {
        if (s != 0) {
          if (out != begin) out = Put(out, "\n\n");
          *out++ = '[';
          out = Put(out, index.name(s));
          *out++ = ']';
        }
        index.forEachEntry(s, [&](const auto& entry) {
          const std::string_view value = index.value(entry);
          if (out != begin) *out++ = '\n';
          out = Put(out, index.key(entry));
          out = Put(out, " = ");
          if (const char quote = QuoteFor(value)) {
            *out++ = quote;
            out = Put(out, value);
            *out++ = quote;
          } else {
            out = Put(out, value);
          }
        });
      }
      return static_cast<std::size_t>(out - begin);
    });
    return text;
  });
}

}  // namespace quirel
