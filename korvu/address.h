// IP address text: parsing and the canonical form that korvu compares and
// publishes.

#ifndef KORVU_ADDRESS_H_
#define KORVU_ADDRESS_H_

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

}  // namespace korvu

#endif  // KORVU_ADDRESS_H_
