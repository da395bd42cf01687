// What the update cycle tells about its work as it goes, for whoever watches
// it: the notifications and the service's status line. The cycle only
// reports; what becomes of a report (a message, a status line, nothing) is
// the watcher's business, chosen and wired by the daemon.

#ifndef KORVU_CYCLE_REPORT_H_
#define KORVU_CYCLE_REPORT_H_

#include <cstddef>
#include <string>

#include "korvu/config.h"
#include "korvu/provider.h"

namespace korvu {

// Called by overlapping cycles at once: implementations are thread-safe, and
// quick, since a cycle waits for each call. Entries are named by their
// position in the configuration's DomainList.
class CycleReport {
 public:
  virtual ~CycleReport() = default;

  // The lookup of the `type` records' address found `address`.
  virtual void AddressFound(RecordType type, const std::string& address) = 0;
  // The lookup failed; `logged` when the cycle logged the failed-lookup line
  // for it (5 minutes into a spell of failures, then hourly).
  virtual void LookupFailed(RecordType type, bool logged) = 0;
  // The entry's record holds `address`: `changed` when the provider was
  // asked to change it, false when it held the address already. `previous`
  // is the address it held before a change (canonical text), empty when
  // unknown or when it did not change.
  virtual void RecordSet(std::size_t entry, const std::string& address, bool changed,
                         const std::string& previous) = 0;
  // Setting the entry's record to `address` failed.
  virtual void RecordFailed(std::size_t entry, const std::string& address,
                            const SetError& error) = 0;
  // A cycle has done both families.
  virtual void CycleEnded() = 0;
};

}  // namespace korvu

#endif  // KORVU_CYCLE_REPORT_H_
