#include "korvu/net/echo.h"

#include <utility>

#include "korvu/build_config.h"
#include "quirel/unicode.h"

namespace korvu {
namespace {

// Every URL of the built-in list is https: each service decides, over
// verified TLS, where the user's domain points. A build that names a
// plain-HTTP service, a user name or password, or an IPv6 address that the
// IPv4 list cannot reach is refused here rather than shipped; what this
// check cannot see, DefaultEchoUrls refuses at start.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// A host of digits and dots alone is an IPv4 address to libcurl.
constexpr bool IsIpv4Literal(std::string_view authority) {
  const std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return false;
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}
constexpr bool UsableBuiltInList(std::string_view list,
                                 AddressFamily family = AddressFamily::kIpv4) {
  bool any = false;
  while (!list.empty()) {
    if (IsAsciiSpace(list.front())) {
      list.remove_prefix(1);
      continue;
    }
    if (!list.starts_with("https://")) return false;
    list.remove_prefix(8);
    std::size_t end = 0;
    while (end < list.size() && !IsAsciiSpace(list[end])) ++end;
    const std::string_view url = list.substr(0, end);
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        (family == AddressFamily::kIpv4 ? authority.starts_with('[') : IsIpv4Literal(authority))) {
      return false;
    }
    any = true;
    list.remove_prefix(end);
  }
  return any;
}
static_assert(UsableBuiltInList("https://a.example/ip?x=1\thttps://192.0.2.1:8443/"));
static_assert(!UsableBuiltInList("https://u:p@a.example/"));
static_assert(!UsableBuiltInList("https://a.example/ https://[2001:db8::1]/"));
static_assert(!UsableBuiltInList("https://a.example/ http://b.example/"));
static_assert(!UsableBuiltInList("https:///ip"));
static_assert(!UsableBuiltInList("  "));
static_assert(UsableBuiltInList(kIpEchoUrl),
              "every built-in IPv4 address-echo service must be https, with a host that is not an "
              "IPv6 address and no user name or password");
static_assert(UsableBuiltInList("https://[2001:db8::1]/ https://a.example:443/",
                                AddressFamily::kIpv6));
static_assert(!UsableBuiltInList("https://a.example/ https://192.0.2.1:8443/",
                                 AddressFamily::kIpv6));
static_assert(UsableBuiltInList(kIpv6EchoUrl, AddressFamily::kIpv6),
              "every built-in IPv6 address-echo service must be https, with a host that is not an "
              "IPv4 address and no user name or password");

}  // namespace

std::expected<std::vector<std::string>, std::string> ParseEchoUrlList(std::string_view value,
                                                                      AddressFamily family) {
  std::vector<std::string> urls;
  for (;;) {
    value = quirel::TrimWhiteSpace(value);
    if (value.empty()) break;
    std::size_t end = 0;
    while (end < value.size() && quirel::WhiteSpacePrefix(value.substr(end)) == 0) ++end;
    std::string url(value.substr(0, end));
    if (std::optional<std::string> problem = EchoUrlProblem(url, family)) {
      return std::unexpected(std::move(*problem));
    }
    urls.push_back(std::move(url));
    value.remove_prefix(end);
  }
  if (urls.empty()) return std::unexpected(std::string("no URL given"));
  return urls;
}

std::expected<std::vector<std::string>, std::string> DefaultEchoUrls() {
  return ParseEchoUrlList(kIpEchoUrl, AddressFamily::kIpv4);
}

std::expected<std::vector<std::string>, std::string> DefaultIpv6EchoUrls() {
  return ParseEchoUrlList(kIpv6EchoUrl, AddressFamily::kIpv6);
}

EchoServices::EchoServices(std::vector<std::string> urls, HttpSettings http, AddressFamily family)
    : urls_(std::move(urls)), http_(std::move(http)), family_(family) {}

std::expected<std::string, Error> EchoServices::GetPublicNetworkIp() {
  std::size_t first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = preferred_;
  }
  Error last("no address-echo service");
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    // The preferred one, then the rest in list order.
    const std::size_t at = i == 0 ? first : (i <= first ? i - 1 : i);
    const std::string& url = urls_[at];
    std::expected<std::string, Error> address = korvu::GetPublicNetworkIp(url, http_, family_);
    if (address) {
      std::lock_guard<std::mutex> lock(mutex_);
      preferred_ = at;
      return address;
    }
    last = Error(ServiceName(url) + ": " + address.error().message());
  }
  return std::unexpected(last);
}

}  // namespace korvu
