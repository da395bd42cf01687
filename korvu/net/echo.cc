#include "korvu/net/echo.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <utility>

#include <curl/curl.h>

#include "korvu/build_config.h"
#include "korvu/net/curl_handles.h"
#include "korvu/net/exchange.h"
#include "quirel/unicode.h"

namespace korvu {
namespace {

// An address, even padded with white space or leading zeros, is far shorter:
// a longer echo reply is cut off instead of being held in memory whole.
constexpr std::size_t kMaxEchoBody = 64 * 1024;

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

std::optional<std::string> EchoUrlProblem(const std::string& url, AddressFamily family) {
  Url parsed(curl_url());
  if (!parsed) return "cannot be checked";
  // Appended, not concatenated, for g++ 12's sake (see HostOfUrl).
  std::string quoted;
  quoted.append(1, '"').append(ServiceName(url)).append(1, '"');
  const std::string notHttps = quoted + " is not an https URL";
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    // What it holds before an "@" may be meant as a password.
    if (url.find('@') != std::string::npos) return "a URL with an \"@\" is not an https URL";
    return notHttps;
  }
  // Credentials are looked for first: such a URL is never quoted back.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    CurlString text;
    if (curl_url_get(parsed.get(), part, &text.text, 0) == CURLUE_OK) {
      return "a URL holds a user name or password, and an echo URL carries no secret";
    }
  }
  CurlString scheme;
  CurlString host;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      std::string_view(scheme.text) != "https" ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !*host.text) {
    return notHttps;
  }
  // A direct connection uses the list's own family alone, so an address of
  // the other family can never be reached. (libcurl has already turned the
  // other spellings of an IPv4 address into dotted text.)
  const std::string_view hostText = host.text;
  const bool ipv6Literal = hostText.starts_with('[');
  const bool ipv4Literal = !ipv6Literal && CanonicalAddress(hostText).has_value();
  if (family == AddressFamily::kIpv4 && ipv6Literal) {
    return quoted + " names an IPv6 address, and the IPv4 services are reached over IPv4 only";
  }
  if (family == AddressFamily::kIpv6 && ipv4Literal) {
    return quoted + " names an IPv4 address, and the IPv6 services are reached over IPv6 only";
  }
  return std::nullopt;
}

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

std::expected<std::string, Error> ParseEchoBody(std::string_view body, AddressFamily family) {
  if (body.size() > kMaxEchoBody) return std::unexpected(Error("ip not found"));
  std::optional<std::string> address = CanonicalAddress(quirel::TrimWhiteSpace(body));
  if (!address) return std::unexpected(Error("ip not found"));
  const bool ipv6 = address->find(':') != std::string::npos;
  if (family == AddressFamily::kIpv4) {
    // An A record holds IPv4 only: an echo reached over IPv6 after all (a
    // proxy's choice) must not publish an IPv6 address.
    if (ipv6) return std::unexpected(Error("ip not found"));
    return std::move(*address);
  }
  // An AAAA record holds a global unicast address (2000::/3) only: the
  // first group of the canonical text runs from 2000 to 3fff.
  const std::string_view first = std::string_view(*address).substr(0, address->find(':'));
  unsigned group = 0;
  std::from_chars(first.data(), first.data() + first.size(), group, 16);
  if (!ipv6 || first.size() != 4 || (group >> 13) != 1) {
    return std::unexpected(Error("ip not found"));
  }
  return std::move(*address);
}

std::expected<std::string, Error> GetPublicNetworkIp(const std::string& url,
                                                     const HttpSettings& settings,
                                                     AddressFamily family) {
  ExchangeResult result = Perform({.url = url,
                                   .postBody = nullptr,
                                   .settings = settings,
                                   .bodyLimit = kMaxEchoBody,
                                   .directFamily = family});
  // A reply too long to be an address is not one.
  if (result.overLimit) return std::unexpected(Error("ip not found"));
  if (result.reply.error) return std::unexpected(result.reply.error);
  return ParseEchoBody(result.reply.body, family);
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
