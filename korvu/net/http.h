// korvu's HTTP requests: the POSTs to the provider and to the notification
// services. They share one process-wide transport (libcurl, with a connection
// pool that keeps connections alive) with the lookup of the machine's public
// address (korvu/net/echo.h), and are safe to call from many threads at once.
//
// Every call: one 10-second limit for everything, at most 10 requests (301,
// 302 and 303 turn into a GET without body, 307 and 308 repeat the method and
// body, but never to another origin, which fails the call; never from https
// down to http), no cookies, TLS verified, HTTP/2 offered over TLS, gzip
// replies decoded. The proxy variables (korvu/net/proxy.h: https_proxy,
// HTTPS_PROXY, http_proxy, all_proxy, ALL_PROXY, no_proxy, NO_PROXY) are read
// once, at the first call of the process, and applied as libcurl 7.88 does;
// localhost and loopback addresses never go through a proxy. A proxy value
// that cannot be used fails each call through it with "<VARIABLE> is not a
// usable proxy URL"; no error text ever quotes a proxy value, which may hold
// a password. No call retries, logs or looks at the HTTP status.

#ifndef KORVU_NET_HTTP_H_
#define KORVU_NET_HTTP_H_

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/build_config.h"
#include "korvu/error.h"

namespace korvu {

// The named text fields of one POST request. The wire order is the byte
// order of the names, whatever order they were set in.
using Form = std::map<std::string, std::vector<std::string>>;

// How an exchange trusts servers. The shipped program uses the defaults:
// the system's trusted roots. Tests name a CA file of their own.
struct HttpSettings {
  std::string caFile;  // empty: the system's roots (trusted_roots.h)
  // One limit for a whole call: proxy choice, resolution, connecting, the TLS
  // handshake, every redirect hop and the body. Tests shorten it.
  std::chrono::milliseconds callLimit{10'000};
  // A request that must reach the peer at most once (a record to make): it
  // goes on a new connection of its own. On a reused connection that closes
  // before any answer, libcurl sends the request once more on a new one,
  // and a peer that had acted on the first would act twice.
  bool atMostOnce = false;
  // A call that comes seldom (a notification): its connection is closed when
  // the call ends. Kept open, it would hold a TLS session and its buffers
  // for nothing, and take one of the two places on the handle that the
  // cycle's connections to the echo service and the provider hold.
  bool closeAfter = false;
  // Whether a POST answered with 301, 302 or 303 goes on as a GET without
  // its body. When not, that reply ends the call as it came (no error, its
  // status in the reply): for a message whose body is the point, such a
  // redirect would deliver nothing. 307 and 308, which repeat the POST with
  // its body, are followed either way.
  bool postRedirectsToGet = true;
  // Straight to the host whatever the proxy variables say: for a service on
  // the LAN over plain http, which a proxy would see in clear text and
  // could not reach anyway.
  bool neverProxied = false;
};

struct HttpReply {
  std::string body;  // the whole body, whatever the HTTP status
  Error error;       // set when the exchange or reading the body failed
  long status = 0;   // the HTTP status of the last reply; 0 when none came
};

// `form` as application/x-www-form-urlencoded text: names sorted byte-wise,
// space as "+", A-Z a-z 0-9 - . _ ~ as they are, every other byte as %XX.
std::string EncodeForm(const Form& form);

// POSTs `body` to `url` like PostFormRequest, with `headers` ("Name: value"
// each; a Content-Type among them replaces the form type) added to the
// transport's own. The headers go to `url`'s origin alone: a redirect to
// another scheme, host or port that turns the POST into a GET is followed
// without them, since they may carry a signature.
HttpReply PostRequest(const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers, const HttpSettings& settings = {});

// The authority of an http or https `url` as a Host header gives it: the host
// (an IPv6 address in brackets) and, when the URL names one, ":port". Empty
// for a URL that cannot be parsed.
std::string HostOfUrl(const std::string& url);

// `url` without the slashes it ends in: a provider's base URL, to which each
// request adds "/" and its path.
std::string WithoutTrailingSlashes(std::string url);

// POSTs `form` to `url` (http or https) within one 10-second limit and hands
// back the reply body. When the exchange fails the body is empty; when only
// reading the body fails it holds the bytes read so far. A reply body larger
// than 16 MiB fails the call as soon as that much has arrived.
HttpReply PostFormRequest(const std::string& url, const Form& form,
                          const HttpSettings& settings = {});

// How any text names the service at `url`: its scheme, host, port and path.
// A query or fragment (which may hold an access key) and a user name or
// password never appear.
std::string ServiceName(std::string_view url);

}  // namespace korvu

#endif  // KORVU_NET_HTTP_H_
