// The address of a host behind the router: an AAAA entry's ipv6_suffix (the
// host's interface identifier) joined with the prefix of the address that
// the interface gave its family.

#ifndef KORVU_IPV6_SUFFIX_H_
#define KORVU_IPV6_SUFFIX_H_

#include <expected>
#include <string>
#include <string_view>

#include "korvu/address.h"
#include "korvu/config.h"

namespace korvu {

// The suffix that `text` spells: an IPv6 address whose upper 64 bits are
// zero and whose lower 64 are not, such as "::1234" or
// "::211:22ff:fe33:4455" (leading zeros and upper case as anywhere else).
// Otherwise the problem, worded to follow the quoted value: it is not an
// IPv6 address (an IPv4 or IPv4-mapped one included), sets bits of the upper
// 64, or is zero.
std::expected<AddressBytes, std::string> ParseIpv6Suffix(std::string_view text);

// The upper 64 bits of `address` (the network it lies in, whatever the
// length of the prefix it came from) and the lower 64 of `suffix`.
AddressBytes JoinIpv6Suffix(const AddressBytes& address, const AddressBytes& suffix);

// The address that `entry`'s record is to hold when its family's address is
// `familyAddress` (canonical text): that address itself, or for an entry
// with a suffix the join of the two, as canonical text. A family address that
// is no IPv6 address (which the configuration never lets meet a suffix)
// comes back unchanged.
std::string EntryAddress(const DomainConfig& entry, const std::string& familyAddress);

}  // namespace korvu

#endif  // KORVU_IPV6_SUFFIX_H_
