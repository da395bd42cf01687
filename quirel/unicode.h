// White space as the Unicode White_Space property defines it, decoded from
// UTF-8. The INI reader cuts lines, keys and values with it, and korvu trims
// the address-echo reply with the very same set, so there is one table.

#ifndef QUIREL_UNICODE_H_
#define QUIREL_UNICODE_H_

#include <cstddef>
#include <string_view>

namespace quirel {

// Length in bytes of the White_Space character that `text` begins with, or 0
// when it begins with anything else: another character, a byte that starts
// no valid UTF-8 sequence, or nothing at all. U+FEFF and U+200B are not white
// space.
std::size_t WhiteSpacePrefix(std::string_view text);

// Length in bytes of the White_Space character that `text` ends with, or 0.
// A byte that belongs to no valid UTF-8 sequence is not white space, so the
// lone byte 0xA0 is kept while the pair 0xC2 0xA0 (U+00A0) is white space.
std::size_t WhiteSpaceSuffix(std::string_view text);

// `text` without the White_Space characters at both of its ends. White space
// inside is kept. The result is a view into `text`.
std::string_view TrimWhiteSpace(std::string_view text);

}  // namespace quirel

#endif  // QUIREL_UNICODE_H_
