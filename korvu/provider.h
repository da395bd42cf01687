// What korvu needs of a DNS provider, and nothing more: point one entry's
// record at an address, and, once at start, read what a record holds. Which
// provider API is behind it is chosen once at start, from the configuration.

#ifndef KORVU_PROVIDER_H_
#define KORVU_PROVIDER_H_

#include <expected>
#include <string>

#include "korvu/config.h"
#include "korvu/error.h"

namespace korvu {

// What setting a record came to, when it succeeded.
enum class SetOutcome {
  kUpdated,      // the provider was asked to change the record, and did
  kAlreadyHeld,  // the record already held the address: nothing was sent
};

// A client of one provider account. Implementations are thread-safe: the
// cycles that overlap call one client at once.
class Provider {
 public:
  virtual ~Provider() = default;

  // Makes the entry's record (FindEntryRecord, korvu/record_match.h) in the
  // zone `entry.Domain` hold `address` (canonical text of the entry's
  // family): lists the records and, only when that record's value is not
  // that address (compared as addresses, not as texts), asks the provider to
  // change it. The error text is for diagnostics only and never holds a
  // credential.
  virtual std::expected<SetOutcome, Error> SetDdnsRecord(const DomainConfig& entry,
                                                         const std::string& address) = 0;

  // The value of the record that SetDdnsRecord would set for `entry`, as the
  // provider lists it (not canonicalised), from one listing; nothing is
  // changed. Fails as SetDdnsRecord's listing does, "record not found"
  // included.
  virtual std::expected<std::string, Error> GetDdnsRecordValue(const DomainConfig& entry) = 0;
};

}  // namespace korvu

#endif  // KORVU_PROVIDER_H_
