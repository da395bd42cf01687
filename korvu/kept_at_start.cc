#include "korvu/kept_at_start.h"

#include <algorithm>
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

std::string PrefixHeldByAll(Provider& provider, const std::vector<DomainConfig>& entries) {
  std::optional<AddressBytes> held;
  for (const DomainConfig& entry : entries) {
    std::expected<std::string, Error> value = provider.GetDdnsRecordValue(entry);
    if (!value && FailedWith(value.error(), kRecordNotFound)) continue;
    if (!value) return "";
    std::optional<AddressBytes> address = ParseAddress(*value);
    if (!address) return "";
    AddressBytes prefix{};
    std::copy_n(address->begin(), 8, prefix.begin());
    if (held && *held != prefix) return "";
    held = prefix;
  }
  return held ? AddressText(*held) + "/64" : "";
}

std::string AddressKeptAtStart(Provider& provider, const std::vector<DomainConfig>& domainList) {
  std::vector<DomainConfig> plain;
  std::vector<DomainConfig> suffixed;
  for (const DomainConfig& entry : domainList) {
    if (entry.Type != RecordType::kAaaa) continue;
    (entry.Ipv6Suffix ? suffixed : plain).push_back(entry);
  }
  // A plain record holds the interface's address itself; the hosts' records
  // hold its prefix alone.
  std::string kept = AddressHeldByAll(provider, plain);
  if (kept.empty() && !suffixed.empty()) kept = PrefixHeldByAll(provider, suffixed);
  return kept;
}

}  // namespace korvu
