// mbedTLS, given a file or a directory by libcurl, parses every root in it
// at each handshake and keeps them all while the connection stays open:
// 144 roots of a bundle hold 419 KiB, the 432 of Debian's /etc/ssl/certs
// 1.4 MiB, for each of the few connections that korvu keeps. So libcurl is
// given no roots at all, and a handshake asks for the issuers of the
// certificate it verifies: they are looked up in the file or the directory
// then, the rest freed at once, and the chain holds only what it needs.

#include <dirent.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <mbedtls/platform.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "korvu/net/trusted_roots.h"

namespace korvu {
namespace {

// Copies to `found` each certificate of the file at `path` whose subject is
// `issuer`. A file that is not a certificate gives nothing.
void CollectIssuers(const std::string& path, const mbedtls_x509_buf& issuer,
                    mbedtls_x509_crt* found) {
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  // A bundle with one bad entry still gives the others (a positive count of
  // the failures); only what did parse is looked at.
  mbedtls_x509_crt_parse_file(&chain, path.c_str());
  for (const mbedtls_x509_crt* c = &chain; c != nullptr && c->raw.len > 0; c = c->next) {
    if (c->subject_raw.len == issuer.len &&
        std::memcmp(c->subject_raw.p, issuer.p, issuer.len) == 0) {
      mbedtls_x509_crt_parse_der(found, c->raw.p, c->raw.len);
    }
  }
  mbedtls_x509_crt_free(&chain);
}

// mbedTLS's trusted-certificate callback: the roots that may have signed
// `child`, in a list that mbedTLS frees; none is not an error (the
// verification then fails as untrusted).
int FindIssuers(void* context, const mbedtls_x509_crt* child, mbedtls_x509_crt** candidates) {
  const auto& roots = *static_cast<const TrustedRoots*>(context);
  auto* found = static_cast<mbedtls_x509_crt*>(mbedtls_calloc(1, sizeof(mbedtls_x509_crt)));
  if (found == nullptr) return MBEDTLS_ERR_X509_ALLOC_FAILED;
  mbedtls_x509_crt_init(found);
  if (!roots.file.empty()) {
    CollectIssuers(roots.file, child->issuer_raw, found);
  } else if (DIR* dir = opendir(roots.dir.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      std::string path = roots.dir + "/" + entry->d_name;
      // Symbolic links count, as in /etc/ssl/certs; "." and ".." do not.
      if (entry->d_name[0] != '.' && IsRegularFile(path)) {
        CollectIssuers(path, child->issuer_raw, found);
      }
    }
    closedir(dir);
  }
  if (found->raw.len == 0) {
    mbedtls_x509_crt_free(found);
    mbedtls_free(found);
    found = nullptr;
  }
  *candidates = found;
  return 0;
}

// libcurl's hook into each new connection's TLS set-up, after its own.
CURLcode UseRoots(CURL*, void* sslConfig, void* roots) {
  mbedtls_ssl_conf_ca_cb(static_cast<mbedtls_ssl_config*>(sslConfig), FindIssuers, roots);
  return CURLE_OK;
}

// `roots` at an address that outlives every connection made with it: a
// kept connection's TLS set-up points at it. The process knows a handful of
// them (the system's, and in tests each test's own CA).
const TrustedRoots* Kept(const TrustedRoots& roots) {
  static std::mutex mutex;
  // Never destroyed: a connection may still be closed while the process ends.
  static auto* kept = new std::map<std::pair<std::string, std::string>, TrustedRoots>;
  std::lock_guard lock(mutex);
  return &kept->try_emplace({roots.file, roots.dir}, roots).first->second;
}

}  // namespace

void SetTrustedRoots(CURL* h, const TrustedRoots& roots) {
  const TrustedRoots* kept = Kept(roots);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, UseRoots);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TrustedRoots*>(kept));
}

}  // namespace korvu
