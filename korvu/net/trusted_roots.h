// Where the system's trusted roots are, for the TLS library that libcurl
// was built with.

#ifndef KORVU_TRUSTED_ROOTS_H_
#define KORVU_TRUSTED_ROOTS_H_

#include <functional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace korvu {

// One of the two is set: a bundle file, or a directory of roots.
struct TrustedRoots {
  std::string file;
  std::string dir;

  bool operator==(const TrustedRoots&) const = default;
};

// The roots for a libcurl whose TLS library calls itself `tlsLibrary` (the
// start of curl_version_info's ssl_version), on a system where `exists`
// says which paths are there.
//
// OpenSSL reads the hashed directory /etc/ssl/certs and loads only the
// certificates a handshake needs, where the bundle would cost every process
// about 1.6 MiB. With mbedTLS (the static build) korvu looks the issuers up
// at each handshake by reading the roots through: one bundle where the
// system has one, the directory only where it has none (on Debian the
// directory holds each root three times: its file, its hash link and the
// bundle).
TrustedRoots ChooseTrustedRoots(std::string_view tlsLibrary,
                                const std::function<bool(const std::string&)>& exists);

// The same for this process's libcurl and file system, worked out once.
const TrustedRoots& SystemTrustedRoots();

// Whether `path` names a regular file, following symbolic links (as the
// hash links of /etc/ssl/certs are).
bool IsRegularFile(const std::string& path);

// Gives the handle `roots` for the peer and for an HTTPS proxy, in the form
// that this build's TLS library reads with the least memory.
void SetTrustedRoots(CURL* h, const TrustedRoots& roots);

}  // namespace korvu

#endif  // KORVU_TRUSTED_ROOTS_H_
