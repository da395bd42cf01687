// Which listed record is an entry's, the one rule both provider clients keep,
// and what a record that korvu makes is made of.

#ifndef KORVU_DNSPOD_RECORD_MATCH_H_
#define KORVU_DNSPOD_RECORD_MATCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "korvu/config.h"

namespace korvu {

// The line and TTL of a record made for an entry that names none.
inline constexpr char kDefaultLine[] = "默认";
inline constexpr int kDefaultTtl = 600;

// True when a listed record (its name, type and line as the provider lists
// them) is `entry`'s: the name is the entry's prefix (SameRecordName,
// korvu/config.h), the type is the entry's exactly, and the line is the
// entry's exactly when the entry names one. A zone's apex also holds NS
// records, which the type keeps apart.
bool RecordMatches(const DomainConfig& entry, std::string_view name, std::string_view type,
                   std::string_view line);

// The first of `records` (in the provider's order) that is `entry`'s
// (RecordMatches), or null. `Record` is a client's listed record, with the
// texts `Name`, `Type` and `Line`. Setting a record and reading it at start
// both find it here, so they never disagree on which record is the entry's.
template <typename Record>
const Record* FindEntryRecord(const std::vector<Record>& records, const DomainConfig& entry) {
  for (const Record& record : records) {
    if (RecordMatches(entry, record.Name, record.Type, record.Line)) return &record;
  }
  return nullptr;
}

// The name a record made for `entry` is given: its prefix with ASCII letters
// in lower case, the form the provider keeps names in.
std::string NewRecordName(const DomainConfig& entry);

// The line a record made for `entry` is given: its own, or kDefaultLine.
std::string NewRecordLine(const DomainConfig& entry);

}  // namespace korvu

#endif  // KORVU_DNSPOD_RECORD_MATCH_H_
