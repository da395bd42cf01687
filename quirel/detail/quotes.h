// Not part of quirel's interface (not installed): the quotes around a value,
// which the reader takes away and the writer must put back.

#ifndef QUIREL_DETAIL_QUOTES_H_
#define QUIREL_DETAIL_QUOTES_H_

#include <string_view>

namespace quirel::internal {

inline bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// True when `value` is enclosed in one pair of equal quote characters, which
// the reader takes away.
inline bool IsQuoted(std::string_view value) {
  return value.size() >= 2 && value.front() == value.back() && IsQuote(value.front());
}

}  // namespace quirel::internal

#endif  // QUIREL_DETAIL_QUOTES_H_
