// Which of a provider's listed records an entry keeps: one rule for every
// provider client, for setting a record and for reading it alike.

#ifndef KORVU_RECORD_MATCH_H_
#define KORVU_RECORD_MATCH_H_

#include <vector>

#include "korvu/config.h"

namespace korvu {

// The first of `records` (in the provider's order) named exactly
// `entry.Prefix` with the type of `entry.Type`, or null. `Record` is a
// client's listed record, with the texts `Name` and `Type`.
template <typename Record>
const Record* FindEntryRecord(const std::vector<Record>& records, const DomainConfig& entry) {
  for (const Record& record : records) {
    if (record.Name == entry.Prefix && record.Type == RecordTypeName(entry.Type)) return &record;
  }
  return nullptr;
}

}  // namespace korvu

#endif  // KORVU_RECORD_MATCH_H_
