// IP address text: parsing and the canonical form that korvu compares and
// publishes.

#ifndef KORVU_ADDRESS_H_
#define KORVU_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

// The two address families: what an A record holds and what an AAAA record
// holds.
enum class AddressFamily { kIpv4, kIpv6 };

// The canonical text of the IPv4 or IPv6 address that `text` spells, or
// nothing when `text` is not exactly one address (no white space, zone,
// brackets, port or prefix length). IPv4 and IPv4-mapped addresses come back
// dotted ("::ffff:CB00:7107" gives "203.0.113.7"), every other address as
// compressed lower-case IPv6 ("2001:DB8:0:0:0:0:0:1" gives "2001:db8::1").
std::optional<std::string> CanonicalAddress(std::string_view text);

// The 16 bytes of an address in network order; an IPv4 address is held
// IPv4-mapped (::ffff:a.b.c.d).
using AddressBytes = std::array<std::uint8_t, 16>;

// The canonical text of `bytes`, as CanonicalAddress gives it.
std::string AddressText(const AddressBytes& bytes);

// True when `bytes` lies in 2000::/3, the global unicast IPv6 addresses:
// never IPv4 (mapped or not), link-local, unique local, loopback or
// multicast.
constexpr bool IsGlobalUnicastIpv6(const AddressBytes& bytes) { return (bytes[0] & 0xe0) == 0x20; }

// The bytes of the address that `text` spells, under the rules of
// CanonicalAddress.
std::optional<AddressBytes> ParseAddress(std::string_view text);

// True when `a` and `b` each spell one address under the rules of
// CanonicalAddress, and it is the same one: a record value that the provider
// writes in upper case or with its zeros written out is the address korvu
// would set.
bool SameAddress(std::string_view a, std::string_view b);

}  // namespace korvu

#endif  // KORVU_ADDRESS_H_
