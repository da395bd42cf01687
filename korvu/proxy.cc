#include "korvu/proxy.h"

#include <stdlib.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <arpa/inet.h>

#include "korvu/address.h"

namespace korvu {
namespace {

std::string FirstSetVariable(const char* name, const char* otherName) {
  for (const char* n : {name, otherName}) {
    const char* value = getenv(n);
    if (value && *value) return value;
  }
  return "";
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

// An address as its family's bytes (4 or 16 of them).
struct IpBytes {
  int family = 0;
  std::array<std::uint8_t, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IpBytes> ParseIp(std::string_view text) {
  std::string copy(text);
  IpBytes ip;
  if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return ip;
}

// Whether the address `pattern` ("ADDRESS" or "ADDRESS/BITS") holds `host`.
bool IpPatternMatches(std::string_view pattern, const IpBytes& host) {
  std::string_view address = pattern;
  int bits = host.bits();
  if (std::size_t slash = pattern.find('/'); slash != std::string_view::npos) {
    address = pattern.substr(0, slash);
    std::string_view digits = pattern.substr(slash + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (error != std::errc() || end != digits.data() + digits.size() || bits < 0) return false;
  }
  std::optional<IpBytes> net = ParseIp(address);
  if (!net || net->family != host.family || bits > host.bits()) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((net->bytes[i / 8] & mask) != (host.bytes[i / 8] & mask)) return false;
  }
  return true;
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

ProxySettings ProxySettings::FromEnvironment() {
  return {.forHttps = FirstSetVariable("HTTPS_PROXY", "https_proxy"),
          .forHttp = FirstSetVariable("HTTP_PROXY", "http_proxy"),
          .noProxy = FirstSetVariable("NO_PROXY", "no_proxy")};
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  std::string_view bare = WithoutBrackets(host);
  const std::optional<IpBytes> ip = ParseIp(bare);
  if (!ip && bare.ends_with('.')) bare.remove_suffix(1);
  while (!noProxy.empty()) {
    if (IsSeparator(noProxy.front())) {
      noProxy.remove_prefix(1);
      continue;
    }
    std::size_t end = 0;
    while (end < noProxy.size() && !IsSeparator(noProxy[end])) ++end;
    std::string_view pattern = noProxy.substr(0, end);
    noProxy.remove_prefix(end);
    if (pattern == "*") return true;
    if (ip) {
      if (IpPatternMatches(pattern, *ip)) return true;
      continue;
    }
    if (pattern.starts_with('.')) pattern.remove_prefix(1);
    if (pattern.ends_with('.')) pattern.remove_suffix(1);
    if (pattern.empty()) continue;
    if (EqualIgnoringCase(pattern, bare)) return true;
    if (bare.size() > pattern.size() && bare[bare.size() - pattern.size() - 1] == '.' &&
        EqualIgnoringCase(pattern, bare.substr(bare.size() - pattern.size()))) {
      return true;
    }
  }
  return false;
}

std::string ProxyFor(const ProxySettings& proxies, std::string_view scheme, std::string_view host) {
  if (IsLoopbackHost(host) || NoProxyMatches(proxies.noProxy, host)) return "";
  return scheme == "https" ? proxies.forHttps : proxies.forHttp;
}

}  // namespace korvu
