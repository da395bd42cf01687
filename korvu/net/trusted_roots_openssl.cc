// OpenSSL reads the roots itself: libcurl is given the file or the hashed
// directory, and a handshake loads only the certificates it needs.

#include "korvu/net/trusted_roots.h"

namespace korvu {

void SetTrustedRoots(CURL* h, const TrustedRoots& roots) {
  // libcurl's built-in default is the bundle file; an explicit null avoids it.
  auto orNull = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
  curl_easy_setopt(h, CURLOPT_CAINFO, orNull(roots.file));
  curl_easy_setopt(h, CURLOPT_CAPATH, orNull(roots.dir));
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, orNull(roots.file));
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, orNull(roots.dir));
}

}  // namespace korvu
