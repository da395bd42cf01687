#include "korvu/echo.h"

#include <utility>

#include "korvu/build_config.h"
#include "quirel/unicode.h"

namespace korvu {
namespace {

// Every URL of the built-in list is https: each service decides, over
// verified TLS, where the user's domain points. A build that names a
// plain-HTTP service is refused here rather than shipped.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool AllHttps(std::string_view list) {
  bool any = false;
  while (!list.empty()) {
    if (IsAsciiSpace(list.front())) {
      list.remove_prefix(1);
      continue;
    }
    if (!list.starts_with("https://")) return false;
    any = true;
    while (!list.empty() && !IsAsciiSpace(list.front())) list.remove_prefix(1);
  }
  return any;
}
static_assert(AllHttps(kIpEchoUrl), "every built-in address-echo service must be https");
static_assert(AllHttps(kIpv6EchoUrl), "every built-in IPv6 address-echo service must be https");

}  // namespace

std::expected<std::vector<std::string>, std::string> ParseEchoUrlList(std::string_view value) {
  std::vector<std::string> urls;
  for (;;) {
    value = quirel::TrimWhiteSpace(value);
    if (value.empty()) break;
    std::size_t end = 0;
    while (end < value.size() && quirel::WhiteSpacePrefix(value.substr(end)) == 0) ++end;
    std::string url(value.substr(0, end));
    if (std::optional<std::string> problem = EchoUrlProblem(url)) {
      return std::unexpected(std::move(*problem));
    }
    urls.push_back(std::move(url));
    value.remove_prefix(end);
  }
  if (urls.empty()) return std::unexpected(std::string("no URL given"));
  return urls;
}

std::vector<std::string> DefaultEchoUrls() {
  std::expected<std::vector<std::string>, std::string> urls = ParseEchoUrlList(kIpEchoUrl);
  return urls ? std::move(*urls) : std::vector<std::string>();
}

std::vector<std::string> DefaultIpv6EchoUrls() {
  std::expected<std::vector<std::string>, std::string> urls = ParseEchoUrlList(kIpv6EchoUrl);
  return urls ? std::move(*urls) : std::vector<std::string>();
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
    last = Error(url + ": " + address.error().message());
  }
  return std::unexpected(last);
}

}  // namespace korvu
