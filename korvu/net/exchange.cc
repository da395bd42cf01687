#include "korvu/net/exchange.h"

#include <chrono>
#include <expected>
#include <utility>

#include <curl/curl.h>

#include "korvu/net/curl_handles.h"
#include "korvu/net/route.h"
#include "korvu/net/transport.h"

namespace korvu {
namespace {

using Clock = std::chrono::steady_clock;

// A call makes at most this many requests; a redirect answer to the last one
// fails the call.
constexpr int kMaxRequests = 10;

// What a call's redirects may not do, checked before its `request`th request
// goes to `next`: take a request from TLS down to plain HTTP, or a body to
// another origin than the first request's. An empty Error: neither.
Error RefusedRedirect(int request, const Destination& next, const std::string& previousScheme,
                      const std::string& firstOrigin, bool withBody) {
  // A redirect never takes a request, and a token in its body, from TLS
  // down to plain HTTP.
  if (previousScheme == "https" && next.scheme == "http") {
    return Error("refused a redirect from https to http");
  }
  // Nor does it take a body (the token API's form holds the token) to any
  // origin but the call's own.
  if (request > 1 && withBody && next.origin != firstOrigin) {
    return Error("refused a redirect that would send the body to another origin");
  }
  return Error();
}

// The transport's list followed by the call's own `headers`, or nothing when
// libcurl cannot make the list (out of memory).
std::optional<Slist> WithCallHeaders(curl_slist* transportHeaders,
                                     const std::vector<std::string>& headers) {
  Slist list;
  // Appending to a list gives back its head, so only the first append
  // changes what `list` owns.
  auto append = [&list](const char* text) {
    curl_slist* head = curl_slist_append(list.get(), text);
    if (head && !list) list.reset(head);
    return head != nullptr;
  };
  for (curl_slist* h = transportHeaders; h; h = h->next) {
    if (!append(h->data)) return std::nullopt;
  }
  for (const std::string& header : headers) {
    if (!append(header.c_str())) return std::nullopt;
  }
  return list;
}

// What stays the same across the requests of one call.
struct Call {
  const Exchange& exchange;
  Transport& transport;
  CURL* handle;
  Clock::time_point deadline;
};

// Sends one request of `call` to `url` by way of `destination`, with the
// call's own headers when `toFirstOrigin`, in what is left of the call's
// time, and appends the reply body to `body`.
Response Send(const Call& call, const std::string& url, const Destination& destination,
              const std::string* postBody, bool toFirstOrigin, std::string& body) {
  // The transport's list, and the call's own headers while the request
  // goes where the call was meant to.
  std::optional<Slist> callHeaders;
  curl_slist* headers = call.transport.removedHeaders();
  if (call.exchange.headers && toFirstOrigin) {
    callHeaders = WithCallHeaders(headers, *call.exchange.headers);
    if (!callHeaders) return {.error = Error("cannot build the request headers")};
    headers = callHeaders->get();
  }
  // libcurl would resolve the name over IPv4 for such a proxy whatever
  // family it is told: the service would be reached over the wrong one.
  if (destination.proxy.ipv4Only && call.exchange.directFamily == AddressFamily::kIpv6) {
    return {.error = Error(destination.proxyVariable +
                           " names a SOCKS4 proxy, which cannot reach an IPv6 address")};
  }
  auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(call.deadline - Clock::now()).count();
  if (remaining <= 0) return {.error = Error("time-out")};
  return Transfer(call.handle,
                  {.url = url,
                   .destination = destination,
                   .postBody = postBody,
                   .headers = headers,
                   .proxyHeaders = call.transport.removedProxyHeaders(),
                   .timeLimitMs = static_cast<long>(remaining),
                   .directFamily = call.exchange.directFamily,
                   .settings = call.exchange.settings,
                   .bodyLimit = call.exchange.bodyLimit},
                  body);
}

}  // namespace

ExchangeResult Perform(const Exchange& exchange) {
  ExchangeResult result;
  std::string& body = result.reply.body;
  const Clock::time_point deadline = Clock::now() + exchange.settings.callLimit;
  Transport& transport = Transport::Get();
  BorrowedHandle handle(transport, exchange.settings.caFile, !exchange.settings.closeAfter);
  if (!handle.get()) {
    result.reply.error = Error("cannot create an HTTP handle");
    return result;
  }
  const Call call{exchange, transport, handle.get(), deadline};
  std::string url = exchange.url;
  const std::string* postBody = exchange.postBody;
  std::string previousScheme;
  std::string firstOrigin;
  for (int request = 1;; ++request) {
    body.clear();
    static const ProxySettings kNoProxy;
    std::expected<Destination, Error> destination =
        ChooseRoute(url, exchange.settings.neverProxied ? kNoProxy : transport.proxies());
    if (!destination) {
      result.reply.error = std::move(destination.error());
      return result;
    }
    if (Error refused = RefusedRedirect(request, *destination, previousScheme, firstOrigin,
                                        postBody != nullptr)) {
      result.reply.error = std::move(refused);
      return result;
    }
    previousScheme = destination->scheme;
    if (request == 1) firstOrigin = destination->origin;
    Response response =
        Send(call, url, *destination, postBody, destination->origin == firstOrigin, body);
    if (response.error) {
      if (response.timedOut) handle.Discard();
      // Whatever body arrived before the failure stays: the bytes read so far.
      result.overLimit = response.overLimit;
      result.reply.error = std::move(response.error);
      return result;
    }
    result.reply.status = response.status;
    if (!response.redirectTo) return result;
    const bool toGet = response.status == 301 || response.status == 302 || response.status == 303;
    if (toGet && postBody && !exchange.settings.postRedirectsToGet) return result;
    if (request == kMaxRequests) {
      body.clear();
      result.reply.error = Error("too many redirects");
      return result;
    }
    url = response.redirectTo;
    if (toGet) postBody = nullptr;
  }
}

}  // namespace korvu
