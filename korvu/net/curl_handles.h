// libcurl's C handles, each owned by one object that frees it on every path.
// Only korvu/net uses them.

#ifndef KORVU_CURL_HANDLES_H_
#define KORVU_CURL_HANDLES_H_

#include <memory>

#include <curl/curl.h>

namespace korvu {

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

// A text that libcurl hands out (curl_url_get's), freed with curl_free.
struct CurlString {
  char* text = nullptr;
  CurlString() = default;
  CurlString(const CurlString&) = delete;
  CurlString& operator=(const CurlString&) = delete;
  ~CurlString() { curl_free(text); }
};

}  // namespace korvu

#endif  // KORVU_CURL_HANDLES_H_
