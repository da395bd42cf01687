// The address korvu keeps when it starts: what the records already hold, so
// that a restart does not move a record that the daemon before it held on
// purpose (korvu/net/interface_address.h, ChooseAddress).

#ifndef KORVU_KEPT_AT_START_H_
#define KORVU_KEPT_AT_START_H_

#include <string>
#include <vector>

#include "korvu/config.h"
#include "korvu/provider.h"

namespace korvu {

// Lists the record of each of `entries` once (Provider::GetDdnsRecordValue,
// nothing is set) and gives the one IP address that they all hold, in
// canonical form; an entry whose record is missing (kRecordNotFound) holds
// none and is skipped. Empty when no entry's record exists, when a listing
// fails otherwise, when a value is no address, or when the values are not
// all one address: then nothing is kept and the choice is made afresh.
std::string AddressHeldByAll(Provider& provider, const std::vector<DomainConfig>& entries);

// The /64 that the records of `entries` all hold, as "<prefix>::/64" (the
// upper 64 bits, the rest zero), skipping missing records as
// AddressHeldByAll does; empty as it is.
std::string PrefixHeldByAll(Provider& provider, const std::vector<DomainConfig>& entries);

// The interface's address to keep at start: AddressHeldByAll over the AAAA
// entries of `domainList` that have no ipv6_suffix. When those give none (there
// are none, or none of their records exists), the /64 that the suffixed
// entries' records hold (PrefixHeldByAll): a host's record holds the
// interface's prefix, not its address, so the interface keeps the candidate
// within it (ChooseAddress, korvu/net/interface_address.h).
std::string AddressKeptAtStart(Provider& provider, const std::vector<DomainConfig>& domainList);

}  // namespace korvu

#endif  // KORVU_KEPT_AT_START_H_
