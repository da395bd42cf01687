// The yardstick of bench/footprint.sh: a bare libcurl program that makes
// korvu's exchanges of an idle cycle, one A entry on the token API, every 30
// seconds and nothing else: an echo GET and a Record.List POST over HTTPS on
// one handle, with the options korvu's transport sets (TLS 1.2 at least,
// HTTP/2 where offered, gzip, the echo over IPv4, two kept connections),
// verified against the hashed directory /etc/ssl/certs as korvu does. What
// korvu holds beyond it is what korvu itself costs. It keeps each body in a
// std::string, so that it carries the C++ runtime (libstdc++) as korvu does.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <curl/curl.h>

namespace {

// Keeps the body, as korvu reads it.
std::size_t Keep(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

void Exchange(CURL* h, const char* url, const char* form) {
  std::string body;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 2L);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, form ? CURL_IPRESOLVE_WHATEVER : CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (form) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) std::fprintf(stderr, "%s: %s\n", url, curl_easy_strerror(code));
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  if (!h) return 1;
  for (;;) {
    Exchange(h, "https://api.ipify.org/", nullptr);
    Exchange(h, "https://dnsapi.cn/Record.List",
             "domain=example.com&format=json&login_token=123456%2Ctest-token");
    sleep(30);
  }
}
