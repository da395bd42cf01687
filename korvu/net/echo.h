// The address-echo services korvu asks for the machine's public address:
// which URLs may name one, what its reply must hold, the request to one
// service, and a list of several, so that one service down, slow or blocked
// on the machine's network does not stop the records from being kept.

#ifndef KORVU_NET_ECHO_H_
#define KORVU_NET_ECHO_H_

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/address.h"
#include "korvu/error.h"
#include "korvu/net/http.h"

namespace korvu {

// What keeps `url` from naming an address-echo service of the `family` list,
// or nothing: it must be an absolute https URL with a host, no user name or
// password, and not an address of the other family (which a direct
// connection over `family` can never reach). The text names the URL only as
// ServiceName does, and never quotes a URL that holds a password.
std::optional<std::string> EchoUrlProblem(const std::string& url,
                                          AddressFamily family = AddressFamily::kIpv4);

// The URLs in `value`, separated by white space (Unicode White_Space, as the
// configuration reader cuts it). Fails, saying what is wrong, when there is
// none or one of them cannot name an echo service of the `family` list
// (EchoUrlProblem).
std::expected<std::vector<std::string>, std::string> ParseEchoUrlList(
    std::string_view value, AddressFamily family = AddressFamily::kIpv4);

// The built-in IPv4 list (the build setting KORVU_IP_ECHO_URL), which must
// pass the same checks as a list in the file. Fails, saying what is wrong,
// otherwise: korvu then refuses to start.
std::expected<std::vector<std::string>, std::string> DefaultEchoUrls();

// The built-in IPv6 list (the build setting KORVU_IPV6_ECHO_URL), under the
// same rules for the IPv6 family.
std::expected<std::vector<std::string>, std::string> DefaultIpv6EchoUrls();

// The public address in an echo service's reply body: the body with Unicode
// white space cut from both ends must be exactly one address of `family`.
// IPv4: an IPv4 address (an IPv4-mapped IPv6 address counts), given back as
// dotted text. IPv6: a global unicast address (2000::/3), given back in
// canonical form; an IPv4 or IPv4-mapped address does not count. Anything
// else, a body over 64 KiB included, is "ip not found".
std::expected<std::string, Error> ParseEchoBody(std::string_view body,
                                                AddressFamily family = AddressFamily::kIpv4);

// Asks the address-echo service at `url` for the machine's public address
// of `family` and returns its canonical text, never empty. A direct
// connection, or one through a SOCKS4 or SOCKS5 proxy (this machine resolves
// the name), resolves and connects to the service over `family` only; the
// connection to a proxy that resolves the name itself may use either. A reply
// that ParseEchoBody refuses, or that is longer than 64 KiB, gives the error
// "ip not found"; a failed exchange or body read gives the transport's error.
// The request is a GET under the rules of korvu/net/http.h for every call.
std::expected<std::string, Error> GetPublicNetworkIp(const std::string& url,
                                                     const HttpSettings& settings = {},
                                                     AddressFamily family = AddressFamily::kIpv4);

// A list of echo services, asked in order within one lookup until one gives
// an address. The one that answered last is asked first in later lookups, so
// a dead service does not cost every cycle its time-out; the others follow in
// list order. Thread-safe: overlapping cycles may look up at once.
class EchoServices {
 public:
  // `urls` must not be empty. Each service is asked for an address of
  // `family`.
  explicit EchoServices(std::vector<std::string> urls, HttpSettings http = {},
                        AddressFamily family = AddressFamily::kIpv4);
  EchoServices(const EchoServices&) = delete;
  EchoServices& operator=(const EchoServices&) = delete;

  // The public address as canonical text, never empty; or, when every
  // service failed, the last one's error, prefixed by that service's name
  // (ServiceName: never a query or fragment, which may hold an access key).
  std::expected<std::string, Error> GetPublicNetworkIp();

 private:
  const std::vector<std::string> urls_;
  const HttpSettings http_;
  const AddressFamily family_;

  std::mutex mutex_;  // guards preferred_
  std::size_t preferred_ = 0;
};

}  // namespace korvu

#endif  // KORVU_NET_ECHO_H_
