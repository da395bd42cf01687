#include "korvu/net/trusted_roots.h"

#include <curl/curl.h>
#include <sys/stat.h>

namespace korvu {
namespace {

constexpr char kRootsDir[] = "/etc/ssl/certs";
// Where the systems that korvu's static build runs on keep their bundle:
// Debian, Ubuntu, Alpine and OpenWrt's ca-bundle; Fedora and its kin;
// Alpine's and the BSDs' other name for it.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

}  // namespace

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TrustedRoots ChooseTrustedRoots(std::string_view tlsLibrary,
                                const std::function<bool(const std::string&)>& exists) {
  if (tlsLibrary.starts_with("mbedTLS")) {
    for (const char* bundle : kBundles) {
      if (exists(bundle)) return {.file = bundle, .dir = {}};
    }
  }
  return {.file = {}, .dir = kRootsDir};
}

const TrustedRoots& SystemTrustedRoots() {
  static const TrustedRoots roots = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* tls = info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "";
    return ChooseTrustedRoots(tls, IsRegularFile);
  }();
  return roots;
}

}  // namespace korvu
