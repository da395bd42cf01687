// korvu's two network operations: a form POST to the provider and the lookup
// of the machine's public address. Both share one process-wide transport
// (libcurl, with a connection pool that keeps connections alive) and are safe
// to call from many threads at once.

#ifndef KORVU_HTTP_H_
#define KORVU_HTTP_H_

#include <expected>
#include <map>
#include <string>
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
  std::string caFile;  // empty: the hashed directory /etc/ssl/certs
};

struct HttpReply {
  std::string body;  // the whole body, whatever the HTTP status
  Error error;       // set when the exchange or reading the body failed
};

// `form` as application/x-www-form-urlencoded text: names sorted byte-wise,
// space as "+", A-Z a-z 0-9 - . _ ~ as they are, every other byte as %XX.
std::string EncodeForm(const Form& form);

// POSTs `form` to `url` (http or https) within one 10-second limit and hands
// back the reply body. When the exchange fails the body is empty; when only
// reading the body fails it holds the bytes read so far.
HttpReply PostFormRequest(const std::string& url, const Form& form,
                          const HttpSettings& settings = {});

// Asks the address-echo service at `url` for the machine's public address
// and returns its canonical text, never empty. A reply that is not exactly
// one address (white space around it aside) gives the error "ip not found".
std::expected<std::string, Error> GetPublicNetworkIp(const std::string& url = kIpEchoUrl,
                                                     const HttpSettings& settings = {});

}  // namespace korvu

#endif  // KORVU_HTTP_H_
