// Which proxy a request goes through: the proxy variables of the environment
// and the hosts that bypass them. korvu decides this itself, rather than
// leaving it to libcurl, because how a request connects depends on it: a
// direct connection to an echo service uses one address family only, while
// the connection to a proxy may use either.

#ifndef KORVU_PROXY_H_
#define KORVU_PROXY_H_

#include <string>
#include <string_view>

namespace korvu {

// The proxy variables: HTTPS_PROXY, HTTP_PROXY and NO_PROXY, the upper-case
// name first, then the lower-case one; an empty variable counts as unset.
struct ProxySettings {
  std::string forHttps;
  std::string forHttp;
  std::string noProxy;

  static ProxySettings FromEnvironment();
};

// Whether `host` (as a URL holds it: an IPv6 address in brackets) is in
// `noProxy`: a list separated by commas or blanks of names, which match the
// name itself and every name below it ("example.org" and ".example.org"
// both match "www.example.org"), of IP addresses with an optional prefix
// length ("192.168.0.0/16", "2001:db8::/32", written without brackets),
// and of "*", which matches every host. Names compare without regard to
// case or a final dot.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

// The proxy that a request to `host` over `scheme` ("http" or "https") goes
// through, or an empty text for a direct connection. Loopback addresses and
// localhost never go through a proxy.
std::string ProxyFor(const ProxySettings& proxies, std::string_view scheme, std::string_view host);

}  // namespace korvu

#endif  // KORVU_PROXY_H_
