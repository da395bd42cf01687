#include "korvu/kept_at_start.h"

#include <expected>
#include <optional>
#include <utility>

#include "korvu/address.h"

namespace korvu {

std::string AddressHeldByAll(Provider& provider, const std::vector<DomainConfig>& entries) {
  std::string held;
  for (const DomainConfig& entry : entries) {
    std::expected<std::string, Error> value = provider.GetDdnsRecordValue(entry);
    // A missing record holds no address: the others still say which one
    // the daemon before this one published.
    if (!value && FailedWith(value.error(), kRecordNotFound)) continue;
    if (!value) return "";
    std::optional<std::string> address = CanonicalAddress(*value);
    if (!address || (!held.empty() && *address != held)) return "";
    held = std::move(*address);
  }
  return held;
}

std::string AddressKeptAtStart(Provider& provider, const std::vector<DomainConfig>& domainList) {
  std::vector<DomainConfig> plain;
  for (const DomainConfig& entry : domainList) {
    if (entry.Type == RecordType::kAaaa && !entry.Ipv6Suffix) plain.push_back(entry);
  }
  return AddressHeldByAll(provider, plain);
}

}  // namespace korvu
