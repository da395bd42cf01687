#include "korvu/net/echo.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/build_config.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using testing_support::QueryEscape;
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

}  // namespace
}  // namespace korvu
