#include "korvu/dnspod/record_match.h"

namespace korvu {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool RecordMatches(const DomainConfig& entry, std::string_view name, std::string_view type,
                   std::string_view line) {
  return SameRecordName(name, entry.Prefix) && type == RecordTypeName(entry.Type) &&
         (entry.Line.empty() || line == entry.Line);
}

std::string NewRecordName(const DomainConfig& entry) {
  std::string name = entry.Prefix;
  for (char& c : name) c = LowerAscii(c);
  return name;
}

std::string NewRecordLine(const DomainConfig& entry) {
  return entry.Line.empty() ? std::string(kDefaultLine) : entry.Line;
}

}  // namespace korvu
