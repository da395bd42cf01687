// One call of korvu's HTTP layer: its requests along the redirects it
// follows, within one time limit for all of them, on one handle borrowed from
// the transport. The rules are those that korvu/net/http.h promises to
// callers. Only korvu/net uses it.

#ifndef KORVU_EXCHANGE_H_
#define KORVU_EXCHANGE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "korvu/address.h"
#include "korvu/net/http.h"

namespace korvu {

struct Exchange {
  const std::string& url;
  const std::string* postBody;  // nothing: a GET
  const HttpSettings& settings;
  std::size_t bodyLimit;
  // The one family the destination is resolved and reached over, directly
  // or through a SOCKS4 or SOCKS5 proxy; nothing: either (see Request in
  // korvu/net/transport.h).
  std::optional<AddressFamily> directFamily = std::nullopt;
  // Headers added for the first request's origin only; null: none.
  const std::vector<std::string>* headers = nullptr;
};

struct ExchangeResult {
  HttpReply reply;
  bool overLimit = false;  // the reply body passed `bodyLimit`, which failed the call
};

// Makes the call, following 301, 302 and 303 as a GET without body (for a
// POST only when its settings allow: postRedirectsToGet) and 307
// and 308 with the method and body, up to ten requests in all; refuses a
// redirect from https to http, and one that would take a body to another
// origin. Thread-safe.
ExchangeResult Perform(const Exchange& exchange);

}  // namespace korvu

#endif  // KORVU_EXCHANGE_H_
