#include "korvu/net/proxy.h"

#include <stdlib.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <arpa/inet.h>

#include "korvu/address.h"

namespace korvu {
namespace {

// The first of `names` that is set and not empty, with its name; none: an
// empty one.
ProxyVariable FirstSet(const ProxySettings::GetEnv& getEnv,
                       std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getEnv ? getEnv(name) : getenv(name);
    if (value && *value) return {name, value};
  }
  return {};
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The IPv4 address that `text` is in dotted form, as inet_pton reads it.
std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// What C's atoi makes of `text`, or nothing when that is negative or more
// than `most` (whatever the overflow would give).
std::optional<unsigned> AtoiUpTo(std::string_view text, unsigned most) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > most) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

// Whether the item `pattern` ("ADDRESS" or "ADDRESS/BITS") holds the IPv4
// address `host`.
bool Ipv4PatternMatches(std::string_view pattern, std::uint32_t host) {
  if (pattern.size() >= 128) return false;  // libcurl's limit
  std::string_view address = pattern;
  unsigned bits = 0;
  if (std::size_t slash = pattern.find('/'); slash != std::string_view::npos) {
    address = pattern.substr(0, slash);
    std::optional<unsigned> read = AtoiUpTo(pattern.substr(slash + 1), 32);
    if (!read) return false;
    bits = *read;
  }
  std::optional<std::uint32_t> net = ParseIpv4(address);
  if (!net) return false;
  if (bits == 0 || bits == 32) return *net == host;
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  return (*net & mask) == (host & mask);
}

// Whether the item `pattern` matches the name `name` (final dot removed):
// the name itself or a name below it.
bool NamePatternMatches(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with('.')) pattern.remove_suffix(1);
  if (pattern.starts_with('.')) pattern.remove_prefix(1);
  if (pattern.empty()) return false;
  if (pattern.size() == name.size()) return EqualIgnoringCase(pattern, name);
  return pattern.size() < name.size() && name[name.size() - pattern.size() - 1] == '.' &&
         EqualIgnoringCase(pattern, name.substr(name.size() - pattern.size()));
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

bool IsLoopbackHost(std::string_view host) {
  std::string_view bare = WithoutBrackets(host);
  std::string lower(bare);
  for (char& c : lower) c = Lower(c);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  std::optional<std::string> address = CanonicalAddress(lower);
  return address && (address->starts_with("127.") || *address == "::1");
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment(const GetEnv& getEnv) {
  return {.forHttps = FirstSet(getEnv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
          .forHttp = FirstSet(getEnv, {"http_proxy", "all_proxy", "ALL_PROXY"}),
          .noProxy = FirstSet(getEnv, {"no_proxy", "NO_PROXY"}).value};
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  if (noProxy.empty() || host.empty()) return false;
  if (noProxy == "*") return true;
  std::string_view name = WithoutBrackets(host);
  const std::optional<std::uint32_t> ipv4 = ParseIpv4(name);
  if (!ipv4 && name.ends_with('.')) name.remove_suffix(1);
  while (!noProxy.empty()) {
    if (IsSeparator(noProxy.front())) {
      noProxy.remove_prefix(1);
      continue;
    }
    std::size_t end = 0;
    while (end < noProxy.size() && !IsSeparator(noProxy[end])) ++end;
    const std::string_view pattern = noProxy.substr(0, end);
    noProxy.remove_prefix(end);
    if (ipv4 ? Ipv4PatternMatches(pattern, *ipv4) : NamePatternMatches(pattern, name)) {
      return true;
    }
  }
  return false;
}

ProxyVariable ProxyFor(const ProxySettings& proxies, std::string_view scheme,
                       std::string_view host) {
  if (IsLoopbackHost(host) || NoProxyMatches(proxies.noProxy, host)) return {};
  return scheme == "https" ? proxies.forHttps : proxies.forHttp;
}

}  // namespace korvu
