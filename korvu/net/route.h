// The route of one request: the scheme and origin its URL names and the proxy
// it goes through, chosen by the rules of korvu/net/proxy.h and read with
// libcurl's own URL parser, the one that then makes the request. Only
// korvu/net uses it.

#ifndef KORVU_ROUTE_H_
#define KORVU_ROUTE_H_

#include <expected>
#include <string>

#include "korvu/error.h"
#include "korvu/net/proxy.h"

namespace korvu {

// A proxy as libcurl is given it: the URL without user name or password,
// which go apart, so that no text libcurl writes (its errors quote the proxy
// URL) can hold a password.
struct ProxyOptions {
  std::string url;  // empty: straight to the host
  std::string user;
  std::string password;
  // The proxy resolves the destination's name (http, https, socks4a,
  // socks5h); with the other SOCKS schemes this machine resolves it.
  bool resolvesNames = true;
  // A SOCKS4 proxy (socks, socks4), which is handed IPv4 addresses alone.
  bool ipv4Only = false;
};

// Where one request goes: its scheme and the proxy it goes through.
struct Destination {
  std::string scheme;
  std::string origin;  // scheme://host:port, as libcurl reads the URL
  ProxyOptions proxy;
  std::string proxyVariable;  // what error texts call the proxy
};

// Where a request to `url` goes under `proxies`. Fails with "malformed url",
// "unsupported url scheme: <scheme>" (anything but http and https), or
// "<VARIABLE> is not a usable proxy URL" when the proxy that applies cannot
// be used; no error quotes a proxy value.
std::expected<Destination, Error> ChooseRoute(const std::string& url, const ProxySettings& proxies);

}  // namespace korvu

#endif  // KORVU_ROUTE_H_
