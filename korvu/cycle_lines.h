// The lines the update cycle logs, as users read them: the texts alone, each
// ending in its newline. When a line is due is the cycle's business
// (korvu/updater.h).

#ifndef KORVU_CYCLE_LINES_H_
#define KORVU_CYCLE_LINES_H_

#include <string>

#include "korvu/config.h"
#include "korvu/provider.h"

namespace korvu {

// The lookup of the family's address failed with `reason`.
std::string LookupFailedLine(const std::string& reason);

// The entry's record was set to `address` (`ok`), or setting it failed. The
// failure's reason stays unsaid: it may hold whatever the provider answered.
std::string EntryLine(const std::string& address, const DomainConfig& entry, bool ok);

// The record did not exist and was made.
std::string CreatedLine(const std::string& address, const DomainConfig& entry);

// The record does not exist, and create = yes would make it.
std::string MissingLine(const DomainConfig& entry);

// The provider refused to make the entry's record, as `refusal` says (its
// failure and code); the create is sent again at a later cycle.
std::string CreateRefusedLine(const DomainConfig& entry, const SetError& refusal);

// The provider refused the record's own TTL `refused`, which korvu only sent
// back: the value was set alone, and the record holds `held` (empty:
// unknown).
std::string ListedTtlRefusedLine(const DomainConfig& entry, const std::string& refused,
                                 const std::string& held);

// The provider refused the entry's TTL.
std::string TtlRefusedLine(const DomainConfig& entry);

// The records hold `address` already: nothing to do.
std::string UnchangedLine(const std::string& address);

}  // namespace korvu

#endif  // KORVU_CYCLE_LINES_H_
