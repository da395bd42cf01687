#include "korvu/net/route.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "korvu/net/curl_handles.h"

namespace korvu {
namespace {

// Proxy URL schemes that libcurl speaks ("socks" is SOCKS4).
bool IsProxyScheme(std::string_view scheme) {
  for (std::string_view known :
       {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return true;
  }
  return false;
}

// Whether a proxy of `scheme` resolves the destination's name itself. With
// SOCKS4 and SOCKS5 this machine resolves it and hands the proxy an address.
bool ResolvesNames(std::string_view scheme) {
  return scheme != "socks" && scheme != "socks4" && scheme != "socks5";
}

// `value` read as libcurl reads a proxy variable (its URL parser, guessing a
// left-out scheme), or nothing when libcurl could not use it, or when it has
// a path, query or fragment, which a proxy URL never needs and which come from
// a password's "/", "?" or "#" left unescaped (libcurl would then send a
// piece of the password as a host name).
std::optional<ProxyOptions> ParseProxy(const std::string& value) {
  Url url(curl_url());
  CurlString scheme;
  CurlString path;
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, value.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      !IsProxyScheme(scheme.text) ||
      curl_url_get(url.get(), CURLUPART_PATH, &path.text, 0) != CURLUE_OK ||
      (*path.text && std::string_view(path.text) != "/")) {
    return std::nullopt;
  }
  for (CURLUPart part : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    CurlString text;
    if (curl_url_get(url.get(), part, &text.text, 0) == CURLUE_OK) return std::nullopt;
  }
  ProxyOptions proxy;
  const std::string_view kind = scheme.text;
  proxy.resolvesNames = ResolvesNames(kind);
  proxy.ipv4Only = kind == "socks" || kind == "socks4";
  for (auto [part, field] :
       {std::pair{CURLUPART_USER, &proxy.user}, std::pair{CURLUPART_PASSWORD, &proxy.password}}) {
    CurlString text;
    CURLUcode code = curl_url_get(url.get(), part, &text.text, CURLU_URLDECODE);
    if (code == CURLUE_OK) {
      *field = text.text;
    } else if (code != CURLUE_NO_USER && code != CURLUE_NO_PASSWORD) {
      return std::nullopt;  // "%00", say
    }
  }
  CurlString rebuilt;
  if (curl_url_set(url.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &rebuilt.text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  proxy.url = rebuilt.text;
  return proxy;
}

}  // namespace

std::expected<Destination, Error> ChooseRoute(const std::string& url,
                                              const ProxySettings& proxies) {
  // The same parser that libcurl uses for the request itself.
  Url parsed(curl_url());
  CurlString scheme;
  CurlString host;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return std::unexpected(Error("malformed url"));
  }
  Destination d;
  d.scheme = scheme.text;
  CurlString port;
  curl_url_get(parsed.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT);
  d.origin = d.scheme + "://" + host.text + ":" + (port.text ? port.text : "");
  if (d.scheme != "http" && d.scheme != "https") {
    return std::unexpected(Error("unsupported url scheme: " + d.scheme));
  }
  const ProxyVariable variable = ProxyFor(proxies, d.scheme, host.text);
  if (!variable.value.empty()) {
    std::optional<ProxyOptions> proxy = ParseProxy(variable.value);
    if (!proxy) {
      // Never the value: it may hold a password.
      return std::unexpected(Error(variable.name + " is not a usable proxy URL"));
    }
    d.proxy = std::move(*proxy);
    d.proxyVariable = variable.name;
  }
  return d;
}

}  // namespace korvu
