/*
 * Turns IP address text into sixteen bytes and those bytes into one canonical spelling, so that
 * different spellings of an address can be compared. Parse picks the IPv4 or the IPv6 reader by
 * whether a dot or a colon comes first, and both fill the same network-order array, IPv4 in its
 * mapped form. Format works from the bytes alone, so nothing of the input's spelling reaches its
 * output. The public functions at the end combine these two, and no state is kept between calls.
 */
#include "korvu/address.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvu {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts of 0 to 255 joined by single dots. Leading zeros are
// allowed and mean nothing ("010" is ten): some echo services pad their
// answers. The value is checked digit by digit, so no length overflows.
bool ParseIpv4(std::string_view text, std::uint8_t* out) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == text.size() || text[i] != '.') return false;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return false;
    }
    // No digit was read: the part is empty, as in "1..2.3", or starts with a sign or a letter.
    if (i == start) return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  // Anything after the fourth part, such as a port or a fifth part, fails here.
  return i == text.size();
}

// A colon-separated list of IPv6 groups, which may be empty; the last field
// may be a dotted IPv4 address (two groups) where `mayEndInIpv4`. Appends to
// groups[count...], failing when more than eight groups would result.
bool ParseGroups(std::string_view list, bool mayEndInIpv4, std::uint16_t* groups,
                 std::size_t& count) {
  // One side of a "::" may be empty, and for "::" alone both are; that adds no groups and is no
  // error.
  if (list.empty()) return true;
  for (;;) {
    std::size_t colon = list.find(':');
    std::string_view field = list.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (field.empty()) return false;  // a lone colon at either end, or ":::"
    if (last && mayEndInIpv4 && field.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      // Room for both groups is tested before either is written: after seven groups a dotted tail
      // is refused.
      if (count + 2 > 8 || !ParseIpv4(field, v4)) return false;
      // Two bytes make one group, high byte first: 203 and 0 give 0xcb00.
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      return true;
    }
    unsigned value = 0;
    for (char c : field) {
      int digit = HexValue(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
      // Tested after each digit, so value cannot overflow however long the field is; leading zeros
      // add nothing and pass.
      if (value > 0xffff) return false;
    }
    if (count == 8) return false;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (last) return true;
    list.remove_prefix(colon + 1);
  }
}

bool ParseIpv6(std::string_view text, AddressBytes& out) {
  std::uint16_t head[8];
  std::uint16_t tail[8];
  std::size_t headCount = 0;
  std::size_t tailCount = 0;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, true, head, headCount) || headCount != 8) return false;
  } else {
    // One "::" only; searching from gap + 1 also catches ":::".
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    // At most seven groups may stand beside the "::", so that it replaces at least one. The left
    // side may not end in a dotted part, since that is allowed only at the very end of the
    // address.
    if (!ParseGroups(text.substr(0, gap), false, head, headCount) ||
        !ParseGroups(text.substr(gap + 2), true, tail, tailCount) || headCount + tailCount > 7) {
      return false;
    }
  }
  std::uint16_t groups[8] = {};
  for (std::size_t i = 0; i < headCount; ++i) groups[i] = head[i];
  // The tail is aligned to the right and the gap keeps its zeros: for "2001:db8::1" the head fills
  // groups 0 and 1, the tail group 7.
  for (std::size_t i = 0; i < tailCount; ++i) groups[8 - tailCount + i] = tail[i];
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return true;
}

std::optional<AddressBytes> Parse(std::string_view text) {
  std::size_t first = text.find_first_of(".:");
  if (first == std::string_view::npos) return std::nullopt;
  AddressBytes bytes{};
  if (text[first] == '.') {
    bytes[10] = bytes[11] = 0xff;
    if (!ParseIpv4(text, &bytes[12])) return std::nullopt;
  } else if (!ParseIpv6(text, bytes)) {
    return std::nullopt;
  }
  return bytes;
}

void AppendDecimal(std::string& out, unsigned value) {
  if (value >= 100) out += static_cast<char>('0' + value / 100);
  if (value >= 10) out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// Leading zero digits are skipped, but the last digit is always written: 0x0db8 gives "db8" and 0
// gives "0".
void AppendHex(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = value >> shift & 0xf;
    if (digit != 0 || started || shift == 0) {
      out += kDigits[digit];
      started = true;
    }
  }
}

std::string Format(const AddressBytes& bytes) {
  std::string out;
  bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  // The first ten bytes must be zero as well, or an ordinary IPv6 address with ffff in its sixth
  // group would be written dotted.
  for (int i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
  if (mapped) {
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      AppendDecimal(out, bytes[i]);
    }
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups, the leftmost of equals.
  int bestStart = -1;
  // Starting at 1 keeps a single zero group from being compressed, and the strict comparison below
  // keeps the leftmost of equal runs.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment takes the last step: a run of five from group 2 moves i to 6,
      // then to 7.
      i += bestLength - 1;
      continue;
    }
    // No colon is added at the start or straight after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    AppendHex(out, groups[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
  std::optional<AddressBytes> bytes = Parse(text);
  if (!bytes) return std::nullopt;
  return Format(*bytes);
}

std::string AddressText(const AddressBytes& bytes) { return Format(bytes); }

std::optional<AddressBytes> ParseAddress(std::string_view text) { return Parse(text); }

bool SameAddress(std::string_view a, std::string_view b) {
  const std::optional<AddressBytes> first = ParseAddress(a);
  const std::optional<AddressBytes> second = ParseAddress(b);
  // Both must hold a value: two empty optionals compare equal, which would make two unreadable
  // texts the same address.
  return first && second && *first == *second;
}

}  // namespace korvu
