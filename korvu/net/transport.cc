#include "korvu/net/transport.h"

#include <string_view>

#include "korvu/build_config.h"
#include "korvu/net/trusted_roots.h"

namespace korvu {
namespace {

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

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

long ResolveOption(const std::optional<AddressFamily>& family, bool proxyResolves) {
  if (!family || proxyResolves) return CURL_IPRESOLVE_WHATEVER;
  return *family == AddressFamily::kIpv4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6;
}

void SetTrust(CURL* h, const HttpSettings& settings) {
  if (settings.caFile.empty()) {
    SetTrustedRoots(h, SystemTrustedRoots());
  } else {
    SetTrustedRoots(h, {.file = settings.caFile, .dir = {}});
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

// Every option of `request` on the freshly reset handle `h`.
void SetOptions(CURL* h, const Request& request, char* errorText, BodySink& sink) {
  const Destination& destination = request.destination;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeLimitMs);
  // A transfer whose name resolution passes the limit ends at the limit:
  // libcurl leaves its resolver thread to finish on its own, where it would
  // otherwise wait for it (as long as the name server takes: 10 s and more
  // for one that never answers) both here and when the handle is closed.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxConnectionsPerHandle);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                   ResolveOption(request.directFamily, !destination.proxy.url.empty() &&
                                                           destination.proxy.resolvesNames));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The request's headers go to the origin alone, never into a CONNECT
  // (they may carry a signature), and the proxy gets its own list.
  curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, request.headers);
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, request.proxyHeaders);
  // Set even when empty, so libcurl never consults the environment itself:
  // the settings read at the first exchange are the ones that count, and
  // ChooseRoute has already applied NO_PROXY.
  curl_easy_setopt(h, CURLOPT_PROXY, destination.proxy.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!destination.proxy.user.empty() || !destination.proxy.password.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, destination.proxy.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, destination.proxy.password.c_str());
  }
  SetTrust(h, request.settings);
  // libcurl retries only on a connection it reused.
  if (request.settings.atMostOnce) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (request.settings.closeAfter) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.postBody) {
    // libcurl sends "Content-Type: application/x-www-form-urlencoded" and
    // the length with a body given this way, and drops both when the
    // method turns into a GET.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.postBody->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.postBody->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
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

}  // namespace

Transport& Transport::Get() {
  // Never destroyed: update cycles on other threads may still be running
  // when the main thread exits.
  static Transport* transport = new Transport();
  return *transport;
}

Transport::Transport() {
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
  removedProxyHeaders_.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
}

EasyHandle Transport::Acquire(const std::string& roots) {
  {
    std::lock_guard lock(poolMutex_);
    // The most recently returned handle of these roots.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->roots != roots) continue;
      EasyHandle handle = std::move(it->handle);
      idle_.erase(std::next(it).base());
      return handle;
    }
  }
  EasyHandle handle(curl_easy_init());
  if (handle) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_);
  return handle;
}

void Transport::Release(EasyHandle handle, const std::string& roots, bool worthKeeping) {
  std::vector<EasyHandle> closing;
  {
    std::lock_guard lock(poolMutex_);
    if (!worthKeeping && !idle_.empty()) {
      closing.push_back(std::move(handle));
      return;
    }
    Clock::time_point now = Clock::now();
    idle_.push_back({std::move(handle), now, roots});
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

void Transport::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Transport*>(self)->shareLocks_[LockIndex(data)].lock();
}

void Transport::UnlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->shareLocks_[LockIndex(data)].unlock();
}

std::size_t Transport::LockIndex(curl_lock_data data) {
  auto index = static_cast<std::size_t>(data);
  return index < CURL_LOCK_DATA_LAST ? index : 0;
}

Response Transfer(CURL* handle, const Request& request, std::string& body) {
  curl_easy_reset(handle);
  char errorText[CURL_ERROR_SIZE] = "";
  BodySink sink{.handle = handle, .body = &body, .limit = request.bodyLimit};
  SetOptions(handle, request, errorText, sink);
  CURLcode code = curl_easy_perform(handle);
  // libcurl may write an error text when it closes this handle's
  // connections later, after this frame is gone. Its other pointers into
  // this frame are used only during a transfer, and the next call sets
  // every option afresh.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  Response response;
  if (code != CURLE_OK) {
    response.overLimit = sink.overLimit;
    response.timedOut = code == CURLE_OPERATION_TIMEDOUT;
    response.error = Error(NamedSafely(*errorText ? errorText : curl_easy_strerror(code),
                                       request.url, request.destination));
    return response;
  }
  char* location = nullptr;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
  if (IsFollowedRedirect(response.status)) response.redirectTo = location;
  return response;
}

}  // namespace korvu
