#include "korvu/net/interface_address.h"

#include <algorithm>
#include <optional>

namespace korvu {
namespace {

// How much shorter than the longest the kept address's preferred lifetime may
// be before it gives way: a prefix no longer advertised stops being renewed
// and falls behind by this much within an hour.
constexpr std::uint64_t kKeepMargin = 3600;

// The longest name a network interface can have: Linux and the BSDs keep
// interface names in 16 bytes with the final NUL.
constexpr std::size_t kMaxInterfaceName = 15;

}  // namespace

bool IsCandidate(const InterfaceAddress& address) {
  return IsGlobalUnicastIpv6(address.bytes) && !address.temporary && !address.deprecated &&
         !address.tentative && !address.optimistic && !address.dadFailed &&
         address.preferredLifetime > 0;
}

std::string ChooseAddress(const std::vector<InterfaceAddress>& addresses, std::string_view kept) {
  const InterfaceAddress* best = nullptr;
  for (const InterfaceAddress& address : addresses) {
    if (!IsCandidate(address)) continue;
    if (!best || address.preferredLifetime > best->preferredLifetime ||
        (address.preferredLifetime == best->preferredLifetime && address.bytes < best->bytes)) {
      best = &address;
    }
  }
  if (!best) return std::string();
  // A kept /64: the best candidate within it, by the same rule.
  const bool prefix = kept.ends_with("/64");
  if (prefix) kept.remove_suffix(3);
  const std::optional<AddressBytes> keptBytes = kept.empty() ? std::nullopt : ParseAddress(kept);
  const InterfaceAddress* keep = nullptr;
  if (keptBytes) {
    for (const InterfaceAddress& address : addresses) {
      const bool inside =
          prefix ? std::equal(address.bytes.begin(), address.bytes.begin() + 8, keptBytes->begin())
                 : address.bytes == *keptBytes;
      if (!inside || !IsCandidate(address)) continue;
      if (!keep || address.preferredLifetime > keep->preferredLifetime ||
          (address.preferredLifetime == keep->preferredLifetime && address.bytes < keep->bytes)) {
        keep = &address;
      }
    }
  }
  if (keep && std::uint64_t{keep->preferredLifetime} + kKeepMargin >= best->preferredLifetime) {
    return AddressText(keep->bytes);
  }
  return AddressText(best->bytes);
}

std::uint32_t PreferredLifetimeLeft(std::int64_t preferredEnd, std::uint32_t lifetime,
                                    std::int64_t clockNow) {
  if (lifetime == kInfiniteLifetime || preferredEnd == 0) return kInfiniteLifetime;
  if (preferredEnd <= clockNow) return 0;
  // Exact in 64 unsigned bits, as the end lies after now.
  const std::uint64_t left =
      static_cast<std::uint64_t>(preferredEnd) - static_cast<std::uint64_t>(clockNow);
  return left < lifetime ? static_cast<std::uint32_t>(left) : lifetime;
}

std::expected<std::string, Error> LookupInterfaceAddress(const std::string& name,
                                                         std::string_view kept) {
  std::expected<std::vector<InterfaceAddress>, Error> addresses = ReadInterfaceAddresses(name);
  if (!addresses) return std::unexpected(addresses.error());
  std::string chosen = ChooseAddress(*addresses, kept);
  if (chosen.empty()) {
    return std::unexpected(Error("interface " + name + ": no global IPv6 address to publish"));
  }
  return chosen;
}

#if !defined(__linux__) && !defined(__FreeBSD__) && !defined(__DragonFly__)
std::expected<std::vector<InterfaceAddress>, Error> ReadInterfaceAddresses(const std::string&) {
  return std::unexpected(Error("this system's interface addresses cannot be read"));
}
#endif

std::optional<std::string> InterfaceNameProblem(std::string_view name) {
  if (name.empty()) return "no interface named";
  // Appended, not concatenated: g++ 12 at -O3 misreads "\"" + text as an
  // overlapping copy (-Wrestrict).
  std::string quoted;
  quoted.append(1, '"').append(name).append(1, '"');
  if (name.size() > kMaxInterfaceName) {
    return quoted + " is longer than an interface name can be (15 bytes)";
  }
  if (name == "." || name == "..") return quoted + " cannot name an interface";
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || byte <= ' ' || byte == 0x7f) {
      return quoted + " cannot name an interface";
    }
  }
  return std::nullopt;
}

}  // namespace korvu
