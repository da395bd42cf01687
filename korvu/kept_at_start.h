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

// The interface's address to keep at start: AddressHeldByAll over the AAAA
// entries of `domainList` that have no ipv6_suffix. A suffixed record holds a
// host's address behind the router, never one of the interface's, so it is
// never listed for this; with suffixed AAAA entries alone nothing is kept.
std::string AddressKeptAtStart(Provider& provider, const std::vector<DomainConfig>& domainList);

}  // namespace korvu

#endif  // KORVU_KEPT_AT_START_H_
