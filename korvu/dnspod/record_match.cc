#include "korvu/dnspod/record_match.h"

namespace korvu {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameRecordName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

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
