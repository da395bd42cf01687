#include "korvu/net/http.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "korvu/address.h"
#include "korvu/net/proxy.h"
#include "quirel/unicode.h"

namespace korvu {
namespace {

using Clock = std::chrono::steady_clock;

// A call makes at most this many requests; a redirect answer to the last one
// fails the call.
constexpr int kMaxRequests = 10;
// The system's trusted roots as a hashed directory: OpenSSL loads only the
// certificates a handshake needs, where the bundle file would cost every
// process about 1.6 MiB of private memory.
constexpr char kTrustedRootsDir[] = "/etc/ssl/certs";
// Idle easy handles kept for reuse. Each keeps its own live connections, so
// the sequential calls of an update cycle, and of the cycles that follow, find
// their connections open on the handle they get (the most recently returned).
// Overlapping cycles borrow more handles; past this many the extra ones are
// closed when returned, which bounds what idle connections cost in memory.
constexpr std::size_t kMaxIdleHandles = 2;
// Connections a handle keeps open: one to the echo service and one to the
// provider. A third host (a redirect target) displaces the oldest.
constexpr long kMaxConnectionsPerHandle = 2;
// libcurl no longer reuses a connection idle for longer than 118 seconds, so a
// handle unused for this long holds nothing worth keeping and is closed.
constexpr auto kIdleHandleLimit = std::chrono::seconds(120);
// What korvu accepts as the reply to a POST, far above the largest real
// provider reply (3,000 records are about 750 KB): a larger body fails the
// call once this much has arrived, instead of being held whole.
constexpr std::size_t kMaxPostReply = 16 * 1024 * 1024;
// An address, even padded with white space or leading zeros, is far shorter:
// a longer echo reply is cut off instead of being held in memory whole.
constexpr std::size_t kMaxEchoBody = 64 * 1024;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString {
  char* text = nullptr;
  CurlString() = default;
  CurlString(const CurlString&) = delete;
  CurlString& operator=(const CurlString&) = delete;
  ~CurlString() { curl_free(text); }
};

// The process-wide transport: a pool of libcurl easy handles and one share
// object for the DNS cache. libcurl cannot share one
// connection cache between threads that run at the same time, so each handle
// keeps its own connections and a call borrows a whole handle. It lives until
// the process ends: nothing closes the pool.
class Transport {
 public:
  static Transport& Get() {
    // Never destroyed: update cycles on other threads may still be running
    // when the main thread exits.
    static Transport* transport = new Transport();
    return *transport;
  }

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const ProxySettings& proxies() const { return proxies_; }
  // The request headers that libcurl must not add: no "Accept", no
  // "Expect: 100-continue", no "Proxy-Connection". Read-only after
  // construction, so handles in many threads use the same list.
  curl_slist* removedHeaders() const { return removedHeaders_.get(); }

  // A handle with no transfer running, or nothing when libcurl cannot make
  // one (out of memory).
  EasyHandle Acquire() {
    {
      std::lock_guard lock(poolMutex_);
      if (!idle_.empty()) {
        EasyHandle handle = std::move(idle_.back().handle);
        idle_.pop_back();
        return handle;
      }
    }
    EasyHandle handle(curl_easy_init());
    if (handle) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_);
    return handle;
  }

  // Takes back a handle after its transfer, with its live connections, and
  // closes the handles that are surplus or have been idle too long.
  void Release(EasyHandle handle) {
    std::vector<EasyHandle> closing;
    {
      std::lock_guard lock(poolMutex_);
      Clock::time_point now = Clock::now();
      idle_.push_back({std::move(handle), now});
      std::size_t keepFrom = 0;
      while (keepFrom < idle_.size() && (idle_.size() - keepFrom > kMaxIdleHandles ||
                                         now - idle_[keepFrom].returned > kIdleHandleLimit)) {
        ++keepFrom;
      }
      for (std::size_t i = 0; i < keepFrom; ++i) closing.push_back(std::move(idle_[i].handle));
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    }
    // `closing` goes here, outside the lock: closing TLS connections takes
    // time that other calls should not wait for.
  }

 private:
  Transport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::LockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::UnlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // TLS sessions stay with each handle: a handle keeps its connections
    // open, so a resumed session would rarely save a handshake, and OpenSSL
    // frees a session shared across threads in ways the race checker cannot
    // follow.
    curl_slist* list = nullptr;
    for (const char* header : {"Accept:", "Expect:", "Proxy-Connection:"}) {
      curl_slist* longer = curl_slist_append(list, header);
      if (longer) list = longer;
    }
    removedHeaders_.reset(list);
  }

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->shareLocks_[LockIndex(data)].lock();
  }
  static void UnlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->shareLocks_[LockIndex(data)].unlock();
  }
  static std::size_t LockIndex(curl_lock_data data) {
    auto index = static_cast<std::size_t>(data);
    return index < CURL_LOCK_DATA_LAST ? index : 0;
  }

  struct IdleHandle {
    EasyHandle handle;
    Clock::time_point returned;
  };

  const ProxySettings proxies_ = ProxySettings::FromEnvironment();
  Slist removedHeaders_;
  CURLSH* share_ = nullptr;
  // One lock for each kind of data in share_, as libcurl asks: the DNS cache
  // is used by transfers on many threads.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  // Guards idle_: the handles that no call is using, oldest first.
  std::mutex poolMutex_;
  std::vector<IdleHandle> idle_;
};

// Borrows a handle from the transport for one call and gives it back on
// every path.
class BorrowedHandle {
 public:
  explicit BorrowedHandle(Transport& transport)
      : transport_(transport), handle_(transport.Acquire()) {}
  ~BorrowedHandle() {
    if (handle_) transport_.Release(std::move(handle_));
  }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;

  CURL* get() const { return handle_.get(); }

 private:
  Transport& transport_;
  EasyHandle handle_;
};

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A proxy as libcurl is given it: the URL without user name or password,
// which go apart, so that no text libcurl writes (its errors quote the proxy
// URL) can hold a password.
struct ProxyOptions {
  std::string url;  // empty: straight to the host
  std::string user;
  std::string password;
};

// Proxy URL schemes that libcurl speaks.
bool IsProxyScheme(std::string_view scheme) {
  for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return true;
  }
  return false;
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

// Where one request goes: its scheme and the proxy it goes through.
struct Destination {
  std::string scheme;
  std::string origin;  // scheme://host:port, as libcurl reads the URL
  ProxyOptions proxy;
  std::string proxyVariable;  // what error texts call the proxy
};

std::optional<Destination> ChooseRoute(const std::string& text, const ProxySettings& proxies,
                                       Error& error) {
  // The same parser that libcurl uses for the request itself.
  Url url(curl_url());
  CurlString scheme;
  CurlString host;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    error = Error("malformed url");
    return std::nullopt;
  }
  Destination d;
  d.scheme = scheme.text;
  CurlString port;
  curl_url_get(url.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT);
  d.origin = d.scheme + "://" + host.text + ":" + (port.text ? port.text : "");
  if (d.scheme != "http" && d.scheme != "https") {
    error = Error("unsupported url scheme: " + d.scheme);
    return std::nullopt;
  }
  const ProxyVariable variable = ProxyFor(proxies, d.scheme, host.text);
  if (!variable.value.empty()) {
    std::optional<ProxyOptions> proxy = ParseProxy(variable.value);
    if (!proxy) {
      // Never the value: it may hold a password.
      error = Error(variable.name + " is not a usable proxy URL");
      return std::nullopt;
    }
    d.proxy = std::move(*proxy);
    d.proxyVariable = variable.name;
  }
  return d;
}

// Receives the body of every hop's reply. The body of a redirect that will be
// followed is dropped.
struct BodySink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool checkedStatus = false;
  bool discard = false;
  bool overLimit = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  std::size_t length = size * count;
  if (!sink->checkedStatus) {
    sink->checkedStatus = true;
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(sink->handle, CURLINFO_REDIRECT_URL, &location);
    sink->discard = IsFollowedRedirect(status) && location != nullptr;
  }
  if (sink->discard) return length;
  if (length > sink->limit - sink->body->size()) {
    sink->overLimit = true;
    return 0;  // ends the transfer with an error
  }
  try {
    sink->body->append(data, length);
  } catch (...) {  // out of memory: a failed read, not a crash
    return 0;
  }
  return length;
}

struct Exchange {
  const std::string& url;
  const std::string* postBody;  // nothing: a GET
  const HttpSettings& settings;
  std::size_t bodyLimit;
  // The one family a direct connection resolves and connects over; nothing:
  // either. The connection to a proxy may always use either: the proxy
  // resolves the host itself, and a proxy may have an address of one family
  // only.
  std::optional<AddressFamily> directFamily = std::nullopt;
  // Headers added for the first request's origin only; null: none.
  const std::vector<std::string>* headers = nullptr;
};

long ResolveOption(const std::optional<AddressFamily>& family, bool proxied) {
  if (!family || proxied) return CURL_IPRESOLVE_WHATEVER;
  return *family == AddressFamily::kIpv4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6;
}

struct ExchangeResult {
  HttpReply reply;
  bool overLimit = false;
};

void SetTrust(CURL* h, const HttpSettings& settings) {
  // libcurl's built-in default is the bundle file; an explicit null avoids it.
  const char* file = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
  const char* dir = settings.caFile.empty() ? kTrustedRootsDir : nullptr;
  curl_easy_setopt(h, CURLOPT_CAINFO, file);
  curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

// `text` with every occurrence of `quoted` replaced by `name`.
std::string Replaced(std::string text, std::string_view quoted, std::string_view name) {
  if (quoted.empty()) return text;
  for (std::size_t at = text.find(quoted); at != std::string::npos;
       at = text.find(quoted, at + name.size())) {
    text.replace(at, quoted.size(), name);
  }
  return text;
}

// A libcurl error text, which may quote the URL or the proxy URL, as a log
// line may show it: the URL named as ServiceName names it (its query may hold
// an access key), the proxy by its variable.
std::string NamedSafely(std::string text, const std::string& url, const Destination& destination) {
  text = Replaced(std::move(text), url, ServiceName(url));
  return Replaced(std::move(text), destination.proxy.url, destination.proxyVariable);
}

ExchangeResult Perform(const Exchange& exchange) {
  ExchangeResult result;
  std::string& body = result.reply.body;
  Clock::time_point deadline = Clock::now() + exchange.settings.callLimit;
  Transport& transport = Transport::Get();
  BorrowedHandle handle(transport);
  CURL* h = handle.get();
  if (!h) {
    result.reply.error = Error("cannot create an HTTP handle");
    return result;
  }
  std::string url = exchange.url;
  const std::string* postBody = exchange.postBody;
  std::string previousScheme;
  std::string firstOrigin;
  for (int request = 1;; ++request) {
    body.clear();
    Error error;
    std::optional<Destination> destination = ChooseRoute(url, transport.proxies(), error);
    if (!destination) {
      result.reply.error = error;
      return result;
    }
    // A redirect never takes a request, and a token in its body, from TLS
    // down to plain HTTP.
    if (previousScheme == "https" && destination->scheme == "http") {
      result.reply.error = Error("refused a redirect from https to http");
      return result;
    }
    // Nor does it take a body (the token API's form holds the token) to any
    // origin but the call's own.
    if (request > 1 && postBody && destination->origin != firstOrigin) {
      result.reply.error = Error("refused a redirect that would send the body to another origin");
      return result;
    }
    previousScheme = destination->scheme;
    if (request == 1) firstOrigin = destination->origin;
    // The transport's list, and the call's own headers while the request
    // goes where the call was meant to.
    Slist callHeaders;
    curl_slist* headerList = transport.removedHeaders();
    if (exchange.headers && destination->origin == firstOrigin) {
      std::vector<const char*> texts;
      for (curl_slist* h = transport.removedHeaders(); h; h = h->next) texts.push_back(h->data);
      for (const std::string& header : *exchange.headers) texts.push_back(header.c_str());
      for (const char* text : texts) {
        // Appending to a list gives back its head, so only the first append
        // changes what callHeaders owns.
        curl_slist* head = curl_slist_append(callHeaders.get(), text);
        if (!head) {
          result.reply.error = Error("cannot build the request headers");
          return result;
        }
        if (!callHeaders) callHeaders.reset(head);
      }
      headerList = callHeaders.get();
    }
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) {
      result.reply.error = Error("time-out");
      return result;
    }

    curl_easy_reset(h);
    char errorText[CURL_ERROR_SIZE] = "";
    BodySink sink{.handle = h, .body = &body, .limit = exchange.bodyLimit};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxConnectionsPerHandle);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                     ResolveOption(exchange.directFamily, !destination->proxy.url.empty()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
    // Set even when empty, so libcurl never consults the environment itself:
    // the settings read at the first exchange are the ones that count, and
    // ChooseRoute has already applied NO_PROXY.
    curl_easy_setopt(h, CURLOPT_PROXY, destination->proxy.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (!destination->proxy.user.empty() || !destination->proxy.password.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, destination->proxy.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, destination->proxy.password.c_str());
    }
    SetTrust(h, exchange.settings);
    // libcurl retries only on a connection it reused.
    if (exchange.settings.atMostOnce) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (postBody) {
      // libcurl sends "Content-Type: application/x-www-form-urlencoded" and
      // the length with a body given this way, and drops both when the
      // method turns into a GET.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode code = curl_easy_perform(h);
    // libcurl may write an error text when it closes this handle's
    // connections later, after this frame is gone. Its other pointers into
    // this frame are used only during a transfer, and the next call sets
    // every option afresh.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
      // Whatever body arrived before the failure stays: the bytes read so far.
      result.overLimit = sink.overLimit;
      result.reply.error =
          Error(NamedSafely(*errorText ? errorText : curl_easy_strerror(code), url, *destination));
      return result;
    }
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    result.reply.status = status;
    if (!IsFollowedRedirect(status) || !location) return result;
    if (request == kMaxRequests) {
      body.clear();
      result.reply.error = Error("too many redirects");
      return result;
    }
    url = location;
    if (status == 301 || status == 302 || status == 303) postBody = nullptr;
  }
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

}  // namespace

std::string EncodeForm(const Form& form) {
  std::string out;
  bool first = true;
  // std::map orders its names byte by byte, as unsigned bytes.
  for (const auto& [name, texts] : form) {
    for (const std::string& text : texts) {
      if (!first) out += '&';
      first = false;
      AppendEscaped(out, name);
      out += '=';
      AppendEscaped(out, text);
    }
  }
  return out;
}

HttpReply PostFormRequest(const std::string& url, const Form& form, const HttpSettings& settings) {
  std::string body = EncodeForm(form);
  ExchangeResult result =
      Perform({.url = url, .postBody = &body, .settings = settings, .bodyLimit = kMaxPostReply});
  if (result.overLimit) result.reply.error = Error("reply larger than 16 MiB");
  return result.reply;
}

HttpReply PostRequest(const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers, const HttpSettings& settings) {
  ExchangeResult result = Perform({.url = url,
                                   .postBody = &body,
                                   .settings = settings,
                                   .bodyLimit = kMaxPostReply,
                                   .headers = &headers});
  if (result.overLimit) result.reply.error = Error("reply larger than 16 MiB");
  return result.reply;
}

std::string WithoutTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string HostOfUrl(const std::string& url) {
  Url parsed(curl_url());
  CurlString host;
  CurlString port;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return "";
  }
  std::string authority = host.text;
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port.text, 0) == CURLUE_OK) {
    // Appended, not concatenated: g++ 12 at -O3 misreads ":" + text as an
    // overlapping copy (-Wrestrict).
    authority.append(1, ':').append(port.text);
  }
  return authority;
}

std::expected<std::string, Error> GetPublicNetworkIp(const std::string& url,
                                                     const HttpSettings& settings,
                                                     AddressFamily family) {
  ExchangeResult result = Perform({.url = url,
                                   .postBody = nullptr,
                                   .settings = settings,
                                   .bodyLimit = kMaxEchoBody,
                                   .directFamily = family});
  // A reply too long to be an address is not one.
  if (result.overLimit) return std::unexpected(Error("ip not found"));
  if (result.reply.error) return std::unexpected(result.reply.error);
  return ParseEchoBody(result.reply.body, family);
}

std::string ServiceName(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // A user name or password sits between "//" and an "@" before the path.
  if (std::size_t authority = url.find("//"); authority != std::string_view::npos) {
    authority += 2;
    std::size_t pathStart = url.find('/', authority);
    std::size_t at = url.substr(0, pathStart).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
    }
  }
  return std::string(url);
}

std::optional<std::string> EchoUrlProblem(const std::string& url, AddressFamily family) {
  Url parsed(curl_url());
  if (!parsed) return "cannot be checked";
  // Appended, as above.
  std::string quoted;
  quoted.append(1, '"').append(ServiceName(url)).append(1, '"');
  const std::string notHttps = quoted + " is not an https URL";
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    // What it holds before an "@" may be meant as a password.
    if (url.find('@') != std::string::npos) return "a URL with an \"@\" is not an https URL";
    return notHttps;
  }
  // Credentials are looked for first: such a URL is never quoted back.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    CurlString text;
    if (curl_url_get(parsed.get(), part, &text.text, 0) == CURLUE_OK) {
      return "a URL holds a user name or password, and an echo URL carries no secret";
    }
  }
  CurlString scheme;
  CurlString host;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      std::string_view(scheme.text) != "https" ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !*host.text) {
    return notHttps;
  }
  // A direct connection uses the list's own family alone, so an address of
  // the other family can never be reached. (libcurl has already turned the
  // other spellings of an IPv4 address into dotted text.)
  const std::string_view hostText = host.text;
  const bool ipv6Literal = hostText.starts_with('[');
  const bool ipv4Literal = !ipv6Literal && CanonicalAddress(hostText).has_value();
  if (family == AddressFamily::kIpv4 && ipv6Literal) {
    return quoted + " names an IPv6 address, and the IPv4 services are reached over IPv4 only";
  }
  if (family == AddressFamily::kIpv6 && ipv4Literal) {
    return quoted + " names an IPv4 address, and the IPv6 services are reached over IPv6 only";
  }
  return std::nullopt;
}

std::expected<std::string, Error> ParseEchoBody(std::string_view body, AddressFamily family) {
  if (body.size() > kMaxEchoBody) return std::unexpected(Error("ip not found"));
  std::optional<std::string> address = CanonicalAddress(quirel::TrimWhiteSpace(body));
  if (!address) return std::unexpected(Error("ip not found"));
  const bool ipv6 = address->find(':') != std::string::npos;
  if (family == AddressFamily::kIpv4) {
    // An A record holds IPv4 only: an echo reached over IPv6 after all (a
    // proxy's choice) must not publish an IPv6 address.
    if (ipv6) return std::unexpected(Error("ip not found"));
    return std::move(*address);
  }
  // An AAAA record holds a global unicast address (2000::/3) only: the
  // first group of the canonical text runs from 2000 to 3fff.
  const std::string_view first = std::string_view(*address).substr(0, address->find(':'));
  unsigned group = 0;
  std::from_chars(first.data(), first.data() + first.size(), group, 16);
  if (!ipv6 || first.size() != 4 || (group >> 13) != 1) {
    return std::unexpected(Error("ip not found"));
  }
  return std::move(*address);
}

}  // namespace korvu
