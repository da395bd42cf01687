// Which trusted roots libcurl is given, for each TLS library and system.

#include "korvu/net/trusted_roots.h"

#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(ChooseTrustedRootsTest, Table) {
  const std::string dir = "/etc/ssl/certs";
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string alpine = "/etc/ssl/cert.pem";
  struct Case {
    const char* name;
    const char* tls;
    std::set<std::string> present;
    TrustedRoots want;
  };
  const std::vector<Case> cases = {
      // OpenSSL looks a root up in the hashed directory, even beside a bundle.
      {"OpenSSL on Debian", "OpenSSL/3.0.17", {dir, debian}, {.file = {}, .dir = dir}},
      {"OpenSSL without the directory", "OpenSSL/3.5.1", {alpine}, {.file = {}, .dir = dir}},
      {"mbedTLS on Debian, Alpine or OpenWrt",
       "mbedTLS/3.6.6",
       {dir, debian, alpine},
       {.file = debian, .dir = {}}},
      {"mbedTLS on Fedora", "mbedTLS/3.6.6", {dir, fedora}, {.file = fedora, .dir = {}}},
      {"mbedTLS with the second name alone",
       "mbedTLS/3.6.6",
       {alpine},
       {.file = alpine, .dir = {}}},
      // A directory of roots and no bundle: each file in it is a root.
      {"mbedTLS with a directory alone", "mbedTLS/3.6.6", {dir}, {.file = {}, .dir = dir}},
      {"mbedTLS with nothing", "mbedTLS/3.6.6", {}, {.file = {}, .dir = dir}},
      {"no TLS library", "", {debian}, {.file = {}, .dir = dir}},
  };
  for (const Case& c : cases) {
    const TrustedRoots got = ChooseTrustedRoots(
        c.tls, [&](const std::string& path) { return c.present.contains(path); });
    EXPECT_EQ(got, c.want) << c.name << ": got file '" << got.file << "', dir '" << got.dir << "'";
  }
}

// This build's libcurl on this Debian machine: the hashed directory for
// OpenSSL, Debian's bundle for mbedTLS.
TEST(SystemTrustedRootsTest, FollowsThisBuildsTlsLibrary) {
  const std::string tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
  const TrustedRoots want =
      tls.starts_with("mbedTLS")
          ? TrustedRoots{.file = "/etc/ssl/certs/ca-certificates.crt", .dir = {}}
          : TrustedRoots{.file = {}, .dir = "/etc/ssl/certs"};
  EXPECT_EQ(SystemTrustedRoots(), want) << tls;
}

}  // namespace
}  // namespace korvu
