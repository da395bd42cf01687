// Which proxy a request goes through: the proxy variables of the environment
// and the hosts that bypass them, by the rules of libcurl 7.88 (Debian 12's),
// which chose the proxy before korvu did. korvu decides this itself, rather
// than leaving it to libcurl, because how a request connects depends on it: a
// direct connection to an echo service uses one address family only, while
// the connection to a proxy may use either.

#ifndef KORVU_NET_PROXY_H_
#define KORVU_NET_PROXY_H_

#include <functional>
#include <string>
#include <string_view>

namespace korvu {

// One proxy variable as the environment holds it. An empty value: no proxy.
struct ProxyVariable {
  std::string name;   // which variable it came from, for error texts
  std::string value;  // never quoted anywhere: it may hold a password

  bool operator==(const ProxyVariable&) const = default;
};

// The proxy variables that count, each the first one set (an empty variable
// counts as unset):
// - for https: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY;
// - for http: http_proxy, all_proxy, ALL_PROXY (never HTTP_PROXY, which a
//   CGI program's environment takes from a request's "Proxy:" header);
// - the bypass list: no_proxy, NO_PROXY.
struct ProxySettings {
  ProxyVariable forHttps;
  ProxyVariable forHttp;
  std::string noProxy;

  using GetEnv = std::function<const char*(const char*)>;
  // `getEnv` is a seam for tests; the daemon reads the environment.
  static ProxySettings FromEnvironment(const GetEnv& getEnv = nullptr);
};

// Whether `host` (as a URL holds it: an IPv6 address in brackets) is in
// `noProxy`, as libcurl 7.88 decides it:
// - "*" as the whole value matches every host (and nowhere else: "x,*"
//   matches nothing more than "x");
// - the list is split at commas, spaces and tabs;
// - for an IPv4 host, an item is an IPv4 address, optionally with a prefix
//   length ("192.0.2.0/24"), whose digits are read as C's atoi reads them;
//   /0 and /32 mean the address alone, more than 32 matches nothing;
// - for any other host (a name, or an IPv6 address without its brackets,
//   compared as text), an item matches the host itself and every name below
//   it ("example.org" and ".example.org" both match "www.example.org"),
//   without regard to case or a final dot. An IPv6 address matches only
//   spelt as the URL holds it (compressed, lower case); no prefix length.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

// The proxy variable that a request to `host` over `scheme` ("http" or
// "https") goes through, or one with an empty value for a direct connection.
// Loopback addresses and localhost never go through a proxy.
ProxyVariable ProxyFor(const ProxySettings& proxies, std::string_view scheme,
                       std::string_view host);

}  // namespace korvu

#endif  // KORVU_NET_PROXY_H_
