// korvu's HTTP transport: the process-wide pool of libcurl handles, and one
// request on a handle borrowed from it. Only korvu/net uses it; callers make
// their requests through korvu/net/http.h and korvu/net/echo.h.

#ifndef KORVU_TRANSPORT_H_
#define KORVU_TRANSPORT_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "korvu/address.h"
#include "korvu/error.h"
#include "korvu/net/curl_handles.h"
#include "korvu/net/http.h"
#include "korvu/net/proxy.h"
#include "korvu/net/route.h"

namespace korvu {

// The process-wide transport: a pool of libcurl easy handles and one share
// object for the DNS cache. libcurl cannot share one
// connection cache between threads that run at the same time, so each handle
// keeps its own connections and a call borrows a whole handle. It lives until
// the process ends: nothing closes the pool.
class Transport {
 public:
  static Transport& Get();

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const ProxySettings& proxies() const { return proxies_; }
  // The request headers that libcurl must not add: no "Accept", no
  // "Expect: 100-continue", no "Proxy-Connection". Read-only after
  // construction, so handles in many threads use the same list.
  curl_slist* removedHeaders() const { return removedHeaders_.get(); }
  // The same for the CONNECT request that opens a tunnel through a proxy,
  // which libcurl builds from a list of its own: no "Proxy-Connection".
  curl_slist* removedProxyHeaders() const { return removedProxyHeaders_.get(); }

  // A handle with no transfer running whose connections were verified
  // against `roots` (a CA file; empty: the system's), or nothing when libcurl
  // cannot make one (out of memory). With mbedTLS libcurl is not told the
  // roots (korvu/net/trusted_roots.h), so it would reuse a connection of
  // other roots: each handle serves the roots of its first call alone.
  EasyHandle Acquire(const std::string& roots);

  // Takes back a handle after its transfer, with its live connections, and
  // closes the handles that are surplus or have been idle too long. A handle
  // that served only calls whose connections were closed (`worthKeeping`
  // false) is closed too when another handle waits idle: it holds nothing
  // that one lacks, only its buffers.
  void Release(EasyHandle handle, const std::string& roots, bool worthKeeping = true);

 private:
  using Clock = std::chrono::steady_clock;

  Transport();

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void UnlockShare(CURL*, curl_lock_data data, void* self);
  static std::size_t LockIndex(curl_lock_data data);

  struct IdleHandle {
    EasyHandle handle;
    Clock::time_point returned;
    std::string roots;
  };

  const ProxySettings proxies_ = ProxySettings::FromEnvironment();
  Slist removedHeaders_;
  Slist removedProxyHeaders_;
  CURLSH* share_ = nullptr;
  // One lock for each kind of data in share_, as libcurl asks: the DNS cache
  // is used by transfers on many threads.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  // Guards idle_: the handles that no call is using, oldest first.
  std::mutex poolMutex_;
  std::vector<IdleHandle> idle_;
};

// Borrows a handle from the transport for one call and gives it back on
// every path. The handle of a call that keeps no connection (`worthKeeping`
// false) goes back only if the pool has none idle.
class BorrowedHandle {
 public:
  BorrowedHandle(Transport& transport, const std::string& roots, bool worthKeeping = true)
      : transport_(transport),
        roots_(roots),
        handle_(transport.Acquire(roots)),
        worthKeeping_(worthKeeping) {}
  ~BorrowedHandle() {
    if (handle_) transport_.Release(std::move(handle_), roots_, worthKeeping_);
  }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;

  CURL* get() const { return handle_.get(); }

  // Closes the handle now instead of giving it back: after a transfer that
  // the time limit cut short, wherever it stood (a resolver thread left
  // behind, a half-read reply), no later call should inherit its state.
  void Discard() { handle_.reset(); }

 private:
  Transport& transport_;
  std::string roots_;
  EasyHandle handle_;
  bool worthKeeping_;
};

// One request as the transport sends it. Every pointer must stay valid until
// Transfer returns.
struct Request {
  const std::string& url;
  const Destination& destination;
  const std::string* postBody;  // nothing: a GET
  curl_slist* headers;          // the whole list libcurl is given
  curl_slist* proxyHeaders;     // the list for a CONNECT to a proxy
  long timeLimitMs;             // what is left of the call's limit, above 0
  // The one family a connection to the destination resolves and connects
  // over; nothing: either. It holds for a direct connection and through a
  // SOCKS4 or SOCKS5 proxy, to which this machine hands the address it
  // resolved; libcurl then resolves and reaches the proxy itself in that
  // family too. Through a proxy that resolves the name itself (HTTP,
  // socks4a, socks5h) the connection to the proxy may use either family:
  // what the proxy connects over is out of korvu's hands, and a proxy may
  // have an address of one family only.
  std::optional<AddressFamily> directFamily;
  const HttpSettings& settings;
  std::size_t bodyLimit;  // a longer reply body fails the request
};

struct Response {
  // Set when the exchange failed; the body then holds the bytes read so far.
  // libcurl's text, naming the URL as ServiceName does and a proxy by its
  // variable.
  Error error;
  bool overLimit = false;  // the failure: the body passed the limit
  bool timedOut = false;   // the failure: the time limit passed
  long status = 0;         // the HTTP status, when no error
  // Where a redirect that the call follows (301, 302, 303, 307, 308 with a
  // Location) leads; its body is dropped. Owned by the handle until its next
  // request. Nothing for any other reply.
  const char* redirectTo = nullptr;
};

// Sends `request` on `handle`, every option set afresh, and appends the reply
// body to `body`. Follows no redirect: the caller decides on the next request.
Response Transfer(CURL* handle, const Request& request, std::string& body);

}  // namespace korvu

#endif  // KORVU_TRANSPORT_H_
