/*
 * Checks the lower half of an IPv6 address given as text and grafts it onto another address's
 * upper half; ParseIpv6Suffix does all the checking, so the join copies bytes blindly.
 */
#include "korvu/ipv6_suffix.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace korvu {
namespace {

// An address held IPv4-mapped, as ParseAddress holds every IPv4 address: its
// canonical text is dotted, never an IPv6 one.
bool IsIpv4(const AddressBytes& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

}  // namespace

std::expected<AddressBytes, std::string> ParseIpv6Suffix(std::string_view text) {
  const std::optional<AddressBytes> bytes = ParseAddress(text);
  if (!bytes || IsIpv4(*bytes)) return std::unexpected("is not an IPv6 address");
  const auto lower = bytes->begin() + 8;
  if (std::any_of(bytes->begin(), lower, [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(
        "sets bits of the upper 64, which the interface's prefix gives: write the host's "
        "interface identifier alone, such as ::1234");
  }
  if (std::all_of(lower, bytes->end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected("is zero, which names no host");
  }
  return *bytes;
}

AddressBytes JoinIpv6Suffix(const AddressBytes& address, const AddressBytes& suffix) {
  AddressBytes joined = address;
  // Overwrites bytes 8 to 15; anything in the suffix's first eight bytes is silently ignored.
  std::copy(suffix.begin() + 8, suffix.end(), joined.begin() + 8);
  return joined;
}

std::string EntryAddress(const DomainConfig& entry, const std::string& familyAddress) {
  if (!entry.Ipv6Suffix) return familyAddress;
  const std::optional<AddressBytes> bytes = ParseAddress(familyAddress);
  if (!bytes || IsIpv4(*bytes)) return familyAddress;
  return AddressText(JoinIpv6Suffix(*bytes, *entry.Ipv6Suffix));
}

}  // namespace korvu
