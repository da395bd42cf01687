#include "korvu/net/echo.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/build_config.h"
#include "korvu/net/testing.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using testing_support::QueryEscape;
using testing_support::SeenRequest;
using testing_support::StandIn;

class EchoServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing_support::MakeTestCa(dir_.path());
    settings_ = {.caFile = ca_.caFile, .callLimit = std::chrono::milliseconds(1500)};
  }

  std::vector<std::string> Tls() const { return {"--cert", ca_.certFile, "--key", ca_.keyFile}; }

  // An echo stand-in that answers what its file holds, read anew per request.
  StandIn EchoFromFile(const std::string& name, const std::string& body,
                       const std::string& host = "127.0.0.1") {
    std::vector<std::string> args = Tls();
    args.insert(args.end(), {"--host", host, "--echo-file", dir_.WriteFile(name, body)});
    return StandIn(args);
  }

  testing_support::TempDir dir_;
  testing_support::TestCa ca_;
  HttpSettings settings_;
};

// Each way a first service can fail falls through to the second, which is
// then asked first.
TEST_F(EchoServicesTest, AFailingServiceFallsThroughToTheNext) {
  StandIn server(Tls());
  const std::string good = server.Url("https", "/respond?body=198.51.100.7%0A");
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"hangs past its limit", "/endless-head"},
      {"500 with an HTML page", "/respond?status=500&type=text/html&body=" +
                                    QueryEscape("<html><body>Internal error</body></html>")},
      {"a block page", "/respond?status=403&type=text/html&body=" +
                           QueryEscape("<html>Blocked for 203.0.113.9 by policy</html>")},
      {"an IPv6 address", "/respond?body=" + QueryEscape("2001:db8::7\n")},
      {"junk", "/big?size=4096&junk=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServices echo({server.Url("https", c.path), good}, settings_);
    for (int lookup = 0; lookup < 2; ++lookup) {
      std::expected<std::string, Error> address = echo.GetPublicNetworkIp();
      ASSERT_TRUE(address) << address.error().message();
      EXPECT_EQ(*address, "198.51.100.7");
    }
    // Asked once: the second lookup went to the one that answered.
    EXPECT_EQ(server.Requests("GET " + c.path + " ").size(), 1u);
  }
}

// The echo is asked over IPv4 alone: a service that listens on IPv6 only is
// never reached, though its name resolves to both.
TEST_F(EchoServicesTest, AServiceOnIpv6OnlyIsNeverReached) {
  StandIn v6 = EchoFromFile("v6", "2001:db8::7\n", "::1");
  StandIn v4 = EchoFromFile("v4", "198.51.100.7\n");
  EchoServices echo({v6.Url("https", "/", "localhost"), v4.Url("https", "/", "localhost")},
                    settings_);
  std::expected<std::string, Error> address = echo.GetPublicNetworkIp();
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_EQ(*address, "198.51.100.7");
  EXPECT_TRUE(v6.Lines("CONNECTION ").empty());
}

// The IPv6 list is asked over IPv6 alone: a service that listens on IPv4
// only is never reached, though its name resolves to both; and an answer
// that is not a global IPv6 address sends the lookup on to the next service.
TEST_F(EchoServicesTest, TheIpv6ListIsAskedOverIpv6Alone) {
  StandIn v4 = EchoFromFile("v4", "2001:db8::4\n");
  StandIn v6 = EchoFromFile("v6", "2001:DB8::6\n", "::1");
  EchoServices echo(
      {v4.Url("https", "/", "localhost"), v4.Url("https", "/"), v6.Url("https", "/", "localhost")},
      settings_, AddressFamily::kIpv6);
  std::expected<std::string, Error> address = echo.GetPublicNetworkIp();
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_EQ(*address, "2001:db8::6");
  EXPECT_TRUE(v4.Lines("CONNECTION ").empty());

  for (const char* answer : {"203.0.113.7", "::ffff:203.0.113.7", "fe80::1", "fd00::1", "::1",
                             "ff02::1", "2001:db8::1 2001:db8::2"}) {
    SCOPED_TRACE(answer);
    StandIn bad = EchoFromFile("bad", answer, "::1");
    EchoServices list({bad.Url("https", "/", "[::1]"), v6.Url("https", "/", "[::1]")}, settings_,
                      AddressFamily::kIpv6);
    EXPECT_EQ(list.GetPublicNetworkIp().value_or(""), "2001:db8::6");
    EXPECT_EQ(bad.Requests("GET").size(), 1u);
  }
  EXPECT_TRUE(v4.Lines("CONNECTION ").empty());
}

// The one that answered is asked first; when it fails the others follow in
// list order; when all fail, the last one asked is named in the error.
TEST_F(EchoServicesTest, TheOneThatAnsweredIsAskedFirst) {
  StandIn a = EchoFromFile("a", "not an address");
  StandIn b = EchoFromFile("b", "198.51.100.7");
  StandIn c = EchoFromFile("c", "198.51.100.8");
  EchoServices echo({a.Url("https", "/"), b.Url("https", "/"), c.Url("https", "/")}, settings_);
  auto asked = [&] {
    return std::vector<std::size_t>{a.Requests("GET").size(), b.Requests("GET").size(),
                                    c.Requests("GET").size()};
  };
  using Counts = std::vector<std::size_t>;
  EXPECT_EQ(echo.GetPublicNetworkIp().value_or(""), "198.51.100.7");
  EXPECT_EQ(asked(), (Counts{1, 1, 0}));
  EXPECT_EQ(echo.GetPublicNetworkIp().value_or(""), "198.51.100.7");
  EXPECT_EQ(asked(), (Counts{1, 2, 0}));
  dir_.WriteFile("b", "<html>gone</html>");
  EXPECT_EQ(echo.GetPublicNetworkIp().value_or(""), "198.51.100.8");
  EXPECT_EQ(asked(), (Counts{2, 3, 1}));
  EXPECT_EQ(echo.GetPublicNetworkIp().value_or(""), "198.51.100.8");
  EXPECT_EQ(asked(), (Counts{2, 3, 2}));
  dir_.WriteFile("c", "");
  std::expected<std::string, Error> none = echo.GetPublicNetworkIp();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), b.Url("https", "/") + ": ip not found");
  EXPECT_EQ(asked(), (Counts{3, 4, 3}));
}

// A failed lookup names the service without its query or fragment: an access
// key there must never reach the log.
TEST_F(EchoServicesTest, TheErrorNeverQuotesTheQuery) {
  StandIn server(Tls());
  const std::string url = server.Url("https", "/respond?body=none&token=S3CR3T#S3CR3T");
  EchoServices echo({url}, settings_);
  std::expected<std::string, Error> none = echo.GetPublicNetworkIp();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), server.Url("https", "/respond") + ": ip not found");
  EXPECT_EQ(server.Requests("GET /respond?body=none&token=S3CR3T ").size(), 1u);
}

// The built-in list passes the checks a list in the file must pass; a build
// whose list does not makes korvu refuse to start (GetIniConfig).
TEST(DefaultEchoUrlsTest, TheBuiltInListIsUsable) {
  std::expected<std::vector<std::string>, std::string> urls = DefaultEchoUrls();
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(*urls, ParseEchoUrlList(kIpEchoUrl).value_or(std::vector<std::string>{}));
  EXPECT_FALSE(urls->empty());
}

TEST(ParseEchoUrlListTest, EachFamilyRefusesTheOthersAddresses) {
  struct Case {
    const char* value;
    AddressFamily family;
    bool usable;
  } cases[] = {
      {"https://a.example/ https://192.0.2.1/", AddressFamily::kIpv4, true},
      {"https://a.example/ https://[2001:db8::1]/", AddressFamily::kIpv4, false},
      {"https://a.example/ https://[2001:db8::1]/", AddressFamily::kIpv6, true},
      {"https://a.example/ https://192.0.2.1/", AddressFamily::kIpv6, false},
      {"https://u:p@a.example/", AddressFamily::kIpv6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseEchoUrlList(c.value, c.family).has_value(), c.usable) << c.value;
  }
}

TEST_F(HttpTest, EchoRequestIsABareGet) {
  std::string path = "/respond?body=203.0.113.7&" + Mark();
  for (StandIn* server : {plain_, tls_}) {
    std::string scheme = server == tls_ ? "https" : "http";
    SCOPED_TRACE(scheme);
    auto address = GetPublicNetworkIp(server->Url(scheme, path), settings_);
    ASSERT_TRUE(address) << address.error().message();
    EXPECT_EQ(*address, "203.0.113.7");
    std::vector<SeenRequest> seen = server->Requests("GET " + path + " ");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine, "GET " + path + " HTTP/1.1");
    EXPECT_EQ(seen[0].headers, (std::multiset<std::string>{
                                   Expected("127.0.0.1", server->port()),
                                   std::string("User-Agent: ") + kUserAgent,
                                   "Accept-Encoding: gzip",
                               }));
    EXPECT_EQ(seen[0].body, "");
  }
}

TEST_F(HttpTest, EchoBodiesGiveCanonicalIpv4OrIpNotFound) {
  struct Case {
    std::string body;
    std::string result;  // "ip not found" names the failure
    std::string extraQuery = "";
  } cases[] = {
      {"203.0.113.7\n", "203.0.113.7"},
      {"  010.000.000.001\r\n", "10.0.0.1"},
      {"203.0.113.7\xC2\xA0", "203.0.113.7"},
      {"\xE3\x80\x80\t203.0.113.7\xE2\x80\xA8\x0B\x0C\xC2\x85", "203.0.113.7"},
      {"203.0.113.7\xA0", "ip not found"},
      {"203.0.113.7\xE2\x80\x8B", "ip not found"},  // U+200B is not white space
      {"\xEF\xBB\xBF"
       "203.0.113.7",
       "ip not found"},  // nor is U+FEFF
      // An A record holds IPv4 only: an IPv6 answer is no answer, while an
      // IPv4-mapped address is IPv4, in dotted form.
      {"2001:DB8:0:0:0:0:0:1", "ip not found"},
      {"::", "ip not found"},
      {"::203.0.113.7", "ip not found"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:CB00:7107", "203.0.113.7"},
      {std::string(1000, '0') + "203.0.113.7", "203.0.113.7"},
      {"fe80::1%eth0", "ip not found"},
      {"[2001:db8::1]", "ip not found"},
      {"203.0.113.7:8080", "ip not found"},
      {"203.0.113.7/32", "ip not found"},
      {"203.0.113.7.", "ip not found"},
      {"256.1.1.1", "ip not found"},
      {"1.2.3", "ip not found"},
      {"1.2.3.4.5", "ip not found"},
      {"1:2:3:4:5:6:7:8:9", "ip not found"},
      {"1::" + std::string(1000, '1'), "ip not found"},
      {"203.0.113.7 198.51.100.1", "ip not found"},
      {"1::2::3", "ip not found"},
      {"", "ip not found"},
      {"  \r\n\n  \t", "ip not found"},
      {"<html><body>Your IP: 203.0.113.7</body></html>", "ip not found"},
      {"{\"ip\":\"203.0.113.7\"}", "ip not found"},
      {std::string("\0\x01\xFE\xFF.:", 6), "ip not found"},
      // Whatever the status, the body is the answer.
      {"203.0.113.7", "203.0.113.7", "&status=404"},
      {"203.0.113.7", "203.0.113.7", "&status=500"},
      // gzip and chunked replies are decoded first.
      {"203.0.113.7\n", "203.0.113.7", "&gzip=1"},
      {"203.0.113.7\n", "203.0.113.7", "&chunked=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("body \"" + c.body.substr(0, 60) + "\"" + c.extraQuery);
    auto address = GetPublicNetworkIp(
        tls_->Url("https", "/respond?body=" + QueryEscape(c.body) + c.extraQuery), settings_);
    if (c.result == "ip not found") {
      ASSERT_FALSE(address) << *address;
      EXPECT_EQ(address.error().message(), "ip not found");
    } else {
      ASSERT_TRUE(address) << address.error().message();
      EXPECT_EQ(*address, c.result);
    }
  }
}

// An AAAA record takes a global unicast IPv6 address alone: whatever else an
// IPv6 echo answers, the next service is asked.
TEST_F(HttpTest, Ipv6EchoBodiesGiveCanonicalGlobalIpv6OrIpNotFound) {
  struct Case {
    std::string body;
    std::string result;  // "ip not found" names the failure
  } cases[] = {
      {"2001:DB8:0:0:0:0:0:7\n", "2001:db8::7"},
      {"\xE3\x80\x80 2409:8a00:0001:0000:0000:0000:0000:00ab\r\n", "2409:8a00:1::ab"},
      {"2000::", "2000::"},
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::203.0.113.7", "2001:db8::cb00:7107"},
      {"203.0.113.7", "ip not found"},
      {"::ffff:203.0.113.7", "ip not found"},
      {"::203.0.113.7", "ip not found"},
      {"fe80::1", "ip not found"},
      {"fe80::1%eth0", "ip not found"},
      {"fd12:3456::1", "ip not found"},
      {"fc00::1", "ip not found"},
      {"::1", "ip not found"},
      {"::", "ip not found"},
      {"ff02::1", "ip not found"},
      {"4000::1", "ip not found"},
      {"1fff:ffff::1", "ip not found"},
      {"64:ff9b::203.0.113.7", "ip not found"},
      {"[2001:db8::1]", "ip not found"},
      {"2001:db8::1/64", "ip not found"},
      {"2001:db8::1 2001:db8::2", "ip not found"},
      {"<html>2001:db8::1</html>", "ip not found"},
      {"", "ip not found"},
  };
  // Asked over IPv6 alone: the stand-in listens on ::1.
  StandIn v6({"--host", "::1", "--cert", ca_.certFile, "--key", ca_.keyFile});
  for (const Case& c : cases) {
    SCOPED_TRACE("body \"" + c.body + "\"");
    auto address =
        GetPublicNetworkIp(v6.Url("https", "/respond?body=" + QueryEscape(c.body), "[::1]"),
                           settings_, AddressFamily::kIpv6);
    if (c.result == "ip not found") {
      ASSERT_FALSE(address) << *address;
      EXPECT_EQ(address.error().message(), "ip not found");
    } else {
      ASSERT_TRUE(address) << address.error().message();
      EXPECT_EQ(*address, c.result);
    }
    // The same rules without the network.
    auto parsed = ParseEchoBody(c.body, AddressFamily::kIpv6);
    EXPECT_EQ(parsed.value_or("ip not found"), c.result);
  }
}

// The IPv6 list counts a global unicast address (2000::/3) alone. The body
// is parsed as it is for IPv4 (white space, size cap); no exchange needed.
TEST(ParseEchoBodyTest, Ipv6CountsGlobalUnicastOnly) {
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {"2001:DB8:0:0:0:0:0:1\n", "2001:db8::1"},
      {"2400:cb00::1", "2400:cb00::1"},
      {"2000::", "2000::"},
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"1fff:ffff::1", "ip not found"},
      {"4000::1", "ip not found"},
      {"fe80::1", "ip not found"},
      {"fd00::1", "ip not found"},
      {"::1", "ip not found"},
      {"ff02::1", "ip not found"},
      {"::", "ip not found"},
      {"203.0.113.7", "ip not found"},
      {"::ffff:203.0.113.7", "ip not found"},
      {"[2001:db8::1]", "ip not found"},
      {"", "ip not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("body \"" + c.body + "\"");
    auto address = ParseEchoBody(c.body, AddressFamily::kIpv6);
    EXPECT_EQ(address ? *address : address.error().message(), c.result);
  }
}

// An address of the other family can never be reached by a direct
// connection of the list's family; a name can.
TEST(EchoUrlProblemTest, AnAddressOfTheOtherFamilyIsRefused) {
  struct Case {
    const char* url;
    AddressFamily family;
    const char* problem;  // empty: usable
  } cases[] = {
      {"https://192.0.2.1/", AddressFamily::kIpv4, ""},
      {"https://echo.example/", AddressFamily::kIpv4, ""},
      {"https://[2001:db8::1]/ip", AddressFamily::kIpv4,
       "\"https://[2001:db8::1]/ip\" names an IPv6 address, and the IPv4 services are reached "
       "over IPv4 only"},
      {"https://[::ffff:192.0.2.1]/", AddressFamily::kIpv4,
       "\"https://[::ffff:192.0.2.1]/\" names an IPv6 address, and the IPv4 services are "
       "reached over IPv4 only"},
      {"https://[2001:db8::1]:8443/ip?key=SECRET", AddressFamily::kIpv4,
       "\"https://[2001:db8::1]:8443/ip\" names an IPv6 address, and the IPv4 services are "
       "reached over IPv4 only"},
      {"https://[2001:db8::1]/", AddressFamily::kIpv6, ""},
      {"https://echo.example/", AddressFamily::kIpv6, ""},
      {"https://192.0.2.1/ip?key=SECRET", AddressFamily::kIpv6,
       "\"https://192.0.2.1/ip\" names an IPv4 address, and the IPv6 services are reached over "
       "IPv6 only"},
      // libcurl reads these as 192.0.2.1 too.
      {"https://3221225985/", AddressFamily::kIpv6,
       "\"https://3221225985/\" names an IPv4 address, and the IPv6 services are reached over "
       "IPv6 only"},
      {"http://echo.example/?key=SECRET#SECRET", AddressFamily::kIpv4,
       "\"http://echo.example/\" is not an https URL"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> problem = EchoUrlProblem(c.url, c.family);
    EXPECT_EQ(problem.value_or(""), c.problem) << c.url;
  }
}

TEST_F(HttpTest, BadEchoRepliesFailCleanly) {
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"100 MB of digits", "/big?size=100000000"},
      {"100 MB of binary junk", "/big?size=100000000&junk=1"},
      {"4 KiB of binary junk", "/big?size=4096&junk=1"},
      {"not found", "/no-such-route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = GetPublicNetworkIp(tls_->Url("https", c.path), settings_);
    ASSERT_FALSE(address) << *address;
    // Not a time-out, nor a read error: the reply is cut off as too long.
    EXPECT_EQ(address.error().message(), "ip not found");
  }
}

// The stand-in as the end-to-end tests use it: the echo file is read anew for
// every request, and SIGTERM ends it cleanly.
TEST(EchoStandInTest, AnswersFromItsFileAndStopsOnSigterm) {
  testing_support::TempDir dir;
  testing_support::TestCa ca = testing_support::MakeTestCa(dir.path());
  std::string file = dir.WriteFile("address", "203.0.113.7\n");
  StandIn server({"--cert", ca.certFile, "--key", ca.keyFile, "--echo-file", file});
  HttpSettings settings{.caFile = ca.caFile};
  auto address = GetPublicNetworkIp(server.Url("https", "/"), settings);
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_EQ(*address, "203.0.113.7");
  dir.WriteFile("address", "198.051.100.007\n");
  address = GetPublicNetworkIp(server.Url("https", "/"), settings);
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_EQ(*address, "198.51.100.7");
  server.process().Kill(SIGTERM);
  EXPECT_EQ(server.process().Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace korvu
