// The address korvu keeps when it starts: what the records already hold, so
// that a restart does not move a record that the daemon before it held on
// purpose (korvu/interface_address.h, ChooseAddress).

#ifndef KORVU_KEPT_AT_START_H_
#define KORVU_KEPT_AT_START_H_

#include <string>
#include <vector>

#include "korvu/config.h"
#include "korvu/provider.h"

namespace korvu {

// Lists the record of each of `entries` once (Provider::GetDdnsRecordValue,
// nothing is set) and gives the one IP address that they all hold, in
// canonical form. Empty when there are no entries, when a listing fails,
// when a value is no address, or when the values are not all one address:
// then nothing is kept and the choice is made afresh.
std::string AddressHeldByAll(Provider& provider, const std::vector<DomainConfig>& entries);

}  // namespace korvu

#endif  // KORVU_KEPT_AT_START_H_
