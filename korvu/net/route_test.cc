#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/build_config.h"
#include "korvu/net/echo.h"
#include "korvu/net/http.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using std::chrono::seconds;
using testing_support::ParseRequest;
using testing_support::QueryEscape;
using testing_support::SeenRequest;
using testing_support::StandIn;
using testing_support::Subprocess;

// A unique mark for URLs, so a test finds its own requests in the log.
std::string Mark() {
  static std::atomic<int> next{0};
  return "mark" + std::to_string(next++);
}

// One CA for the suite, a plain-HTTP and an HTTPS stand-in trusted through it.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    ca_ = testing_support::MakeTestCa(dir_->path(), {"echo.korvu.test"});
    plain_ = new StandIn({});
    tls_ = new StandIn({"--cert", ca_.certFile, "--key", ca_.keyFile});
    settings_.caFile = ca_.caFile;
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    delete dir_;
  }

  static std::string Expected(std::string_view host, std::string_view port) {
    return "Host: " + std::string(host) + ":" + std::string(port);
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline testing_support::TestCa ca_;
  static inline StandIn* plain_ = nullptr;
  static inline StandIn* tls_ = nullptr;
  static inline HttpSettings settings_;
};

TEST(EncodeFormTest, NamesSortedBytesEscaped) {
  struct Case {
    Form form;
    std::string encoded;
  } cases[] = {
      {{{"b", {"x y"}}, {"a", {"1&2"}}}, "a=1%262&b=x+y"},
      {{}, ""},
      {{{"a", {""}}}, "a="},
      {{{"a", {}}, {"b", {"1"}}}, "b=1"},
      {{{"a", {"1", "", "2"}}}, "a=1&a=&a=2"},
      {{{"t", {"\xC3\xA4~*"}}}, "t=%C3%A4~%2A"},
      {{{"t", {"+&=%/ -._~"}}}, "t=%2B%26%3D%25%2F+-._~"},
      {{{"t", {std::string("\0\x7F\xFF\n", 4)}}}, "t=%00%7F%FF%0A"},
      {{{"n m", {"AZaz09"}}}, "n+m=AZaz09"},
      // Byte order: upper case before lower case, a prefix first, UTF-8 last.
      {{{"\xC3\xA4", {"4"}}, {"b", {"3"}}, {"ab", {"2"}}, {"a", {"1"}}, {"B", {"0"}}},
       "B=0&a=1&ab=2&b=3&%C3%A4=4"},
      {{{"login_token", {"1,tok"}},
        {"format", {"json"}},
        {"domain", {"example.com"}},
        {"record_id", {"7"}},
        {"record_line", {"\xE9\xBB\x98\xE8\xAE\xA4"}},
        {"sub_domain", {"www"}},
        {"value", {"203.0.113.7"}}},
       "domain=example.com&format=json&login_token=1%2Ctok&record_id=7&"
       "record_line=%E9%BB%98%E8%AE%A4&sub_domain=www&value=203.0.113.7"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeForm(c.form), c.encoded);
}

TEST_F(HttpTest, PostSendsTheFormAndOnlyTheExpectedHeaders) {
  struct Case {
    Form form;
    std::string body;
  } cases[] = {
      {{{"b", {"x y"}}, {"a", {"1&2"}}}, "a=1%262&b=x+y"},
      {{}, ""},
      {{{"a", {""}}}, "a="},
      {{{"t", {"\xC3\xA4~*"}}}, "t=%C3%A4~%2A"},
      // Long enough that libcurl would otherwise ask "Expect: 100-continue".
      {{{"big", {std::string(2 << 20, 'x')}}}, "big=" + std::string(2 << 20, 'x')},
  };
  for (StandIn* server : {plain_, tls_}) {
    std::string scheme = server == tls_ ? "https" : "http";
    for (const Case& c : cases) {
      SCOPED_TRACE(scheme + " body " + c.body.substr(0, 40));
      HttpReply reply = PostFormRequest(server->Url(scheme, "/raw"), c.form, settings_);
      ASSERT_FALSE(reply.error) << reply.error.message();
      SeenRequest seen = ParseRequest(reply.body);
      EXPECT_EQ(seen.requestLine, "POST /raw HTTP/1.1");
      EXPECT_EQ(seen.body, c.body);
      std::multiset<std::string> headers = {
          Expected("127.0.0.1", server->port()),
          std::string("User-Agent: ") + kUserAgent,
          "Accept-Encoding: gzip",
          "Content-Length: " + std::to_string(c.body.size()),
          "Content-Type: application/x-www-form-urlencoded",
      };
      EXPECT_EQ(seen.headers, headers);
    }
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

// A service is named by scheme, host, port and path: a query or fragment may
// hold an access key, and a user name or password is a secret.
TEST(ServiceNameTest, NeverQueryFragmentOrCredentials) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://ipinfo.io/ip?token=SECRET", "https://ipinfo.io/ip"},
      {"https://echo.example:8443/a/b#SECRET", "https://echo.example:8443/a/b"},
      {"https://echo.example/?SECRET#x", "https://echo.example/"},
      {"https://echo.example#SECRET?x", "https://echo.example"},
      {"https://echo.example?SECRET", "https://echo.example"},
      {"https://me:SECRET@echo.example/ip", "https://echo.example/ip"},
      {"https://me:SEC@RET@echo.example/ip?x", "https://echo.example/ip"},
      {"https://echo.example/a@b", "https://echo.example/a@b"},
      {"https://[2001:db8::1]:443/ip?k=SECRET", "https://[2001:db8::1]:443/ip"},
      {"https://echo.example/", "https://echo.example/"},
      {"echo.example?SECRET", "echo.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceName(c.url), c.name) << c.url;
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

TEST_F(HttpTest, PostRepliesOver16MiBFailWithoutBeingHeldWhole) {
  HttpReply reply = PostFormRequest(tls_->Url("https", "/big?size=100000000"), {}, settings_);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error.message(), "reply larger than 16 MiB");
  EXPECT_LE(reply.body.size(), 16u << 20);
  // Up to the limit, the whole body arrives.
  reply = PostFormRequest(tls_->Url("https", "/big?size=16777216"), {}, settings_);
  ASSERT_FALSE(reply.error) << reply.error.message();
  EXPECT_EQ(reply.body.size(), 16u << 20);
}

TEST_F(HttpTest, AnyStatusGivesItsBody) {
  for (int status : {200, 404, 500, 503}) {
    SCOPED_TRACE(status);
    std::string json = R"({"status":{"code":"-1","message":"\u5931\u8d25"}})";
    HttpReply reply =
        PostFormRequest(tls_->Url("https", "/respond?status=" + std::to_string(status) +
                                               "&type=application/json&body=" + QueryEscape(json)),
                        {{"a", {"1"}}}, settings_);
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.body, json);
  }
}

TEST_F(HttpTest, RedirectsAfterPost) {
  struct Case {
    int status;
    bool repeatsPost;
  } cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (StandIn* server : {plain_, tls_}) {
    std::string scheme = server == tls_ ? "https" : "http";
    for (const Case& c : cases) {
      SCOPED_TRACE(scheme + " " + std::to_string(c.status));
      std::string target = "/raw?" + Mark();
      HttpReply reply =
          PostFormRequest(server->Url(scheme, "/redirect?status=" + std::to_string(c.status) +
                                                  "&to=" + QueryEscape(target)),
                          {{"b", {"x y"}}, {"a", {"1&2"}}}, settings_);
      ASSERT_FALSE(reply.error) << reply.error.message();
      // The reply is /raw's: the follow-up request as the server saw it.
      SeenRequest seen = ParseRequest(reply.body);
      std::multiset<std::string> headers = {
          Expected("127.0.0.1", server->port()),
          std::string("User-Agent: ") + kUserAgent,
          "Accept-Encoding: gzip",
      };
      if (c.repeatsPost) {
        EXPECT_EQ(seen.requestLine, "POST " + target + " HTTP/1.1");
        EXPECT_EQ(seen.body, "a=1%262&b=x+y");
        headers.insert("Content-Length: 13");
        headers.insert("Content-Type: application/x-www-form-urlencoded");
      } else {
        EXPECT_EQ(seen.requestLine, "GET " + target + " HTTP/1.1");
        EXPECT_EQ(seen.body, "");
      }
      EXPECT_EQ(seen.headers, headers);
    }
  }
}

// A provider call's body (the token API's form holds the token) goes to the
// origin the call was made for and to no other: a 307 or 308 elsewhere fails
// the call, and nothing reaches the other origin. Another port, scheme or
// name is another origin, though the same server answers all of them here.
TEST_F(HttpTest, ARedirectNeverTakesTheBodyToAnotherOrigin) {
  struct Case {
    std::string name;
    int status;
    std::string to;  // a URL on `plain_` or `tls_` with "MARK" in its query
    std::string error;
  } cases[] = {
      {"307 to another name", 307, tls_->Url("https", "/raw?MARK", "localhost"),
       "refused a redirect that would send the body to another origin"},
      {"308 to another name", 308, tls_->Url("https", "/raw?MARK", "localhost"),
       "refused a redirect that would send the body to another origin"},
      {"307 to another port", 307, plain_->Url("http", "/raw?MARK"),
       "refused a redirect from https to http"},
      {"307 to another port, from http", 307, tls_->Url("https", "/raw?MARK"),
       "refused a redirect that would send the body to another origin"},
      // A GET keeps no body: such a redirect is followed, without the form.
      {"303 to another name", 303, tls_->Url("https", "/raw?MARK", "localhost"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = Mark();
    std::string to = c.to;
    to.replace(to.find("MARK"), 4, mark);
    StandIn* first = c.name.ends_with("from http") ? plain_ : tls_;
    HttpReply reply = PostFormRequest(
        first->Url(first == tls_ ? "https" : "http",
                   "/redirect?status=" + std::to_string(c.status) + "&to=" + QueryEscape(to)),
        {{"login_token", {"1,s3cr3t"}}}, settings_);
    std::vector<SeenRequest> seen = plain_->Requests("POST /raw?" + mark);
    for (const SeenRequest& r : tls_->Requests("POST /raw?" + mark)) seen.push_back(r);
    EXPECT_TRUE(seen.empty());
    if (c.error.empty()) {
      ASSERT_FALSE(reply.error) << reply.error.message();
      SeenRequest got = ParseRequest(reply.body);
      EXPECT_EQ(got.requestLine, "GET /raw?" + mark + " HTTP/1.1");
      EXPECT_EQ(got.body, "");
    } else {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error.message(), c.error);
      EXPECT_EQ(reply.body, "");
    }
  }
}

// A call's own headers (a signature, say) go to the origin it was made for
// and to no other, even along a redirect.
TEST_F(HttpTest, PostRequestHeadersStayWithTheirOrigin) {
  const std::string host = "127.0.0.1:" + tls_->port();
  const std::vector<std::string> own = {"Content-Type: application/json; charset=utf-8",
                                        "Host: " + host, "X-Signature: s1gned"};
  const std::string body = R"({"a":1})";
  struct Case {
    std::string name;
    std::string target;  // where /redirect sends the request; empty: no redirect
    int status;
    bool keeps;  // the final request carries the call's headers (and the body)
  } cases[] = {
      {"straight", "", 0, true},
      {"same origin", tls_->Url("https", "/raw"), 307, true},
      // Only a redirect that drops the body may leave the origin.
      {"another host", tls_->Url("https", "/raw", "localhost"), 303, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.target.empty()
                          ? tls_->Url("https", "/raw")
                          : tls_->Url("https", "/redirect?status=" + std::to_string(c.status) +
                                                   "&to=" + QueryEscape(c.target));
    HttpReply reply = PostRequest(url, body, own, settings_);
    ASSERT_FALSE(reply.error) << reply.error.message();
    SeenRequest seen = ParseRequest(reply.body);
    std::multiset<std::string> headers = {
        std::string("User-Agent: ") + kUserAgent,
        "Accept-Encoding: gzip",
    };
    if (c.keeps) {
      EXPECT_EQ(seen.body, body);
      headers.insert(own.begin(), own.end());
      headers.insert("Content-Length: 7");
    } else {
      EXPECT_EQ(seen.body, "");
      headers.insert("Host: localhost:" + tls_->port());
    }
    EXPECT_EQ(seen.headers, headers);
  }
}

TEST(HostOfUrlTest, IsTheAuthorityAsAHostHeaderGivesIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://dnspod.tencentcloudapi.com", "dnspod.tencentcloudapi.com"},
      {"https://dnspod.tencentcloudapi.com/", "dnspod.tencentcloudapi.com"},
      {"https://127.0.0.1:8443/x", "127.0.0.1:8443"},
      {"https://[::1]:443", "[::1]:443"},
      {"http://Example.COM", "Example.COM"},
      {"not a url", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(HostOfUrl(url), host) << url;
}

TEST_F(HttpTest, RedirectsEndAtTenRequests) {
  // Nine redirects: the tenth request is answered and its reply is the result.
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    HttpReply reply = PostFormRequest(
        tls_->Url("https", "/chain?n=9&status=" + std::to_string(status)), {}, settings_);
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.body, "end of chain");
    // Ten: the tenth request is answered with a redirect again.
    reply = PostFormRequest(tls_->Url("https", "/chain?n=10&status=" + std::to_string(status)), {},
                            settings_);
    EXPECT_TRUE(reply.error);
    EXPECT_EQ(reply.body, "");
  }
  // A loop on the echo GET ends after exactly ten requests.
  std::string path = "/loop?" + Mark();
  auto address = GetPublicNetworkIp(tls_->Url("https", path), settings_);
  ASSERT_FALSE(address) << *address;
  EXPECT_NE(address.error().message(), "ip not found");
  EXPECT_EQ(tls_->Requests("GET " + path + " ").size(), 10u);
  // A GET stays a GET after 307, and a redirect may change host and scheme
  // upwards, from http to https.
  address = GetPublicNetworkIp(
      plain_->Url("http", "/redirect?status=307&to=" +
                              QueryEscape(tls_->Url("https", "/respond?body=198.51.100.1"))),
      settings_);
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_EQ(*address, "198.51.100.1");
}

TEST_F(HttpTest, RedirectFromHttpsDownToHttpIsRefused) {
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    std::string path = "/raw?" + Mark();
    HttpReply reply =
        PostFormRequest(tls_->Url("https", "/redirect?status=" + std::to_string(status) +
                                               "&to=" + QueryEscape(plain_->Url("http", path))),
                        {{"login_token", {"1,secret"}}}, settings_);
    EXPECT_TRUE(reply.error);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(plain_->Requests("POST " + path).empty());
    EXPECT_TRUE(plain_->Requests("GET " + path).empty());
  }
}

TEST_F(HttpTest, BrokenBodiesFailWithTheBytesReadSoFar) {
  std::string text;
  while (text.size() < 50000) text += "0123456789";
  struct Case {
    std::string name;
    std::string path;
    std::string sent;  // the body returned is a prefix of this
    bool whole;        // ... and all of it
  } cases[] = {
      {"gzip with a wrong check value", "/big?size=50000&gzip=badcrc", text, false},
      {"gzip header, then junk", "/big?size=50000&gzip=junk", "", true},
      {"closed before the announced length", "/short", "partial body", true},
      {"reset mid-body", "/reset", "partial body", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = PostFormRequest(tls_->Url("https", c.path), {}, settings_);
    EXPECT_TRUE(reply.error);
    EXPECT_TRUE(c.sent.starts_with(reply.body)) << reply.body.substr(0, 100);
    if (c.whole) {
      EXPECT_EQ(reply.body, c.sent);
    }
    auto address = GetPublicNetworkIp(tls_->Url("https", c.path), settings_);
    ASSERT_FALSE(address) << *address;
    EXPECT_NE(address.error().message(), "ip not found");
  }
  // The same bytes intact, gzip and chunked, arrive whole.
  HttpReply reply =
      PostFormRequest(tls_->Url("https", "/big?size=50000&gzip=1&chunked=1"), {}, settings_);
  ASSERT_FALSE(reply.error) << reply.error.message();
  EXPECT_EQ(reply.body, text);
}

TEST_F(HttpTest, SlowPeersFailAtTheTimeLimit) {
  // Each case needs the whole ten seconds, so they run side by side.
  struct Outcome {
    HttpReply reply;
    std::chrono::steady_clock::duration took;
  };
  auto timed = [](auto call) {
    auto started = std::chrono::steady_clock::now();
    HttpReply reply = call();
    return Outcome{reply, std::chrono::steady_clock::now() - started};
  };
  Outcome trickle, head, echo;
  std::thread a([&] {
    trickle = timed([&] {
      return PostFormRequest(tls_->Url("https", "/trickle?size=100&interval=0.5"), {}, settings_);
    });
  });
  std::thread b([&] {
    head =
        timed([&] { return PostFormRequest(tls_->Url("https", "/endless-head"), {}, settings_); });
  });
  std::thread c([&] {
    echo = timed([&] {
      auto address =
          GetPublicNetworkIp(plain_->Url("http", "/trickle?size=40&interval=0.5"), settings_);
      return HttpReply{address ? *address : "", address ? Error() : address.error()};
    });
  });
  a.join();
  b.join();
  c.join();
  for (const Outcome* o : {&trickle, &head, &echo}) {
    EXPECT_TRUE(o->reply.error);
    EXPECT_GE(o->took, std::chrono::milliseconds(9500));
    EXPECT_LT(o->took, seconds(30));
  }
  // The trickled bytes that arrived come back; about twenty in ten seconds.
  EXPECT_GE(trickle.reply.body.size(), 5u);
  EXPECT_LT(trickle.reply.body.size(), 100u);
  EXPECT_TRUE(std::string("01234567890123456789012345678901234567890123456789"
                          "01234567890123456789012345678901234567890123456789")
                  .starts_with(trickle.reply.body));
  EXPECT_EQ(head.reply.body, "");
  EXPECT_EQ(echo.reply.body, "");
  EXPECT_NE(echo.reply.error.message(), "ip not found");
}

TEST_F(HttpTest, UntrustedServersFail) {
  testing_support::TempDir otherDir;
  testing_support::TestCa other = testing_support::MakeTestCa(otherDir.path());
  // Bound to 127.0.0.2, which its certificate does not name.
  StandIn wrongName({"--host", "127.0.0.2", "--cert", ca_.certFile, "--key", ca_.keyFile});
  std::string mark = Mark();
  std::string path = "/raw?" + mark;
  struct Case {
    std::string name;
    std::string url;
    HttpSettings settings;
  } cases[] = {
      {"signed by another CA", tls_->Url("https", path), {.caFile = other.caFile}},
      {"not among the system's roots", tls_->Url("https", path), {}},
      {"certificate for another name", wrongName.Url("https", path, "127.0.0.2"), settings_},
      {"no TLS at all", plain_->Url("https", path), settings_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = PostFormRequest(c.url, {{"login_token", {"1,secret"}}}, c.settings);
    EXPECT_TRUE(reply.error);
    EXPECT_EQ(reply.body, "");
    auto address = GetPublicNetworkIp(c.url, c.settings);
    EXPECT_FALSE(address);
  }
  // Not one request, and so not the token, reached an unverified server.
  EXPECT_TRUE(tls_->Requests("POST /raw?" + mark).empty());
  EXPECT_TRUE(plain_->Requests("POST /raw?" + mark).empty());
  EXPECT_TRUE(wrongName.Requests("").empty());
}

TEST_F(HttpTest, ConcurrentCallsShareTheTransport) {
  // Under an emulator /proc/self/task counts the emulator's threads too: the
  // calls run all the same, only the thread count goes unchecked there.
  const bool emulated = !testing_support::Emulator().empty();
  // Warm up, so the thread count below is taken with the transport in place
  // (and, under TSan, with its helper thread that the first thread starts).
  ASSERT_TRUE(GetPublicNetworkIp(tls_->Url("https", "/respond?body=192.0.2.1"), settings_));
  std::thread([] {}).join();
  auto threadCount = [] {
    auto it = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(begin(it), end(it));
  };
  auto before = threadCount();
  constexpr int kThreads = 16;
  constexpr int kCalls = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string expected = "192.0." + std::to_string(t) + "." + std::to_string(i);
        if (i % 2 == 0) {
          auto address = GetPublicNetworkIp(
              tls_->Url("https", "/respond?body=" + QueryEscape(expected)), settings_);
          if (!address || *address != expected) ++failures;
        } else {
          HttpReply reply = PostFormRequest(
              tls_->Url("https", "/respond?body=" + QueryEscape(expected)), {}, settings_);
          if (reply.error || reply.body != expected) ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // No resolver or other helper thread stays behind after the calls.
  if (!emulated) {
    EXPECT_EQ(threadCount(), before);
  }
}

// The echo is asked over IPv4 alone, and libcurl keeps such a connection
// apart from those a POST may make over either family: one server playing
// both peers sees one connection, and one handshake, for each kind of call.
TEST(HttpKeepAliveTest, ThousandCallsOneConnectionPerKindOfCall) {
  testing_support::TempDir dir;
  testing_support::TestCa ca = testing_support::MakeTestCa(dir.path());
  StandIn server({"--cert", ca.certFile, "--key", ca.keyFile});
  HttpSettings settings{.caFile = ca.caFile};
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      HttpReply reply = PostFormRequest(server.Url("https", "/respond?body=ok"),
                                        {{"n", {std::to_string(i)}}}, settings);
      ASSERT_FALSE(reply.error) << i << ": " << reply.error.message();
      ASSERT_EQ(reply.body, "ok");
    } else {
      auto address = GetPublicNetworkIp(server.Url("https", "/respond?body=203.0.113.7"), settings);
      ASSERT_TRUE(address) << i << ": " << address.error().message();
    }
  }
  EXPECT_EQ(server.Requests("").size(), 1000u);
  EXPECT_EQ(server.Lines("CONNECTION ").size(), 2u);
  EXPECT_EQ(server.Lines("HANDSHAKE ").size(), 2u);
}

// A peer that closes a kept-alive connection without answering: libcurl
// sends the request once more on a new connection, which a request that
// must reach the peer at most once never allows.
TEST(HttpKeepAliveTest, AnAtMostOnceRequestIsNeverSentTwice) {
  testing_support::TempDir dir;
  testing_support::TestCa ca = testing_support::MakeTestCa(dir.path());
  StandIn server({"--cert", ca.certFile, "--key", ca.keyFile});
  for (bool once : {false, true}) {
    SCOPED_TRACE(once ? "at most once" : "an ordinary request");
    HttpSettings settings{.caFile = ca.caFile, .atMostOnce = once};
    const std::string mark = Mark();
    // A connection to reuse, then a request that gets no answer.
    HttpReply first =
        PostFormRequest(server.Url("https", "/respond?body=ok"), {}, {.caFile = ca.caFile});
    ASSERT_FALSE(first.error) << first.error.message();
    HttpReply reply =
        PostFormRequest(server.Url("https", "/hang?seconds=0&" + mark), {{"n", {"1"}}}, settings);
    EXPECT_TRUE(reply.error);
    EXPECT_EQ(server.Requests("POST /hang?seconds=0&" + mark).size(), once ? 1u : 2u);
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

// Proxy variables are read once per process, so each case runs http_probe.
class HttpProxyTest : public HttpTest {
 protected:
  struct ProbeRun {
    std::vector<std::string> out;  // one line per step
    std::vector<std::string> proxied;
  };

  // Runs the probe with `env` (and no other proxy variable) through a fresh
  // proxy stand-in, listening on `proxyHost` alone, whose port replaces
  // "PROXY" in the values of `env`.
  ProbeRun Probe(std::vector<std::pair<std::string, std::string>> env,
                 const std::vector<std::string>& steps, bool tlsUpstream,
                 const std::string& proxyHost = "127.0.0.1") {
    StandIn proxy({"--host", proxyHost, "--proxy-upstream",
                   "127.0.0.1:" + (tlsUpstream ? tls_ : plain_)->port()});
    Subprocess::Options options;
    // The child sets `env` first and then unsets, so only the others go.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      bool given = false;
      for (const auto& variable : env) given = given || variable.first == name;
      if (!given) options.unsetEnv.push_back(name);
    }
    for (auto& [name, value] : env) {
      if (std::size_t at = value.find("PROXY"); at != std::string::npos) {
        value.replace(at, 5, proxy.port());
      }
    }
    options.env = env;
    std::vector<std::string> argv = {KORVU_HTTP_PROBE, ca_.caFile};
    for (const std::string& step : steps) {
      std::string s = step;
      if (std::size_t at = s.find("PROXY"); at != std::string::npos) {
        s.replace(at, 5, proxy.port());
      }
      argv.push_back(s);
    }
    testing_support::RunResult result = testing_support::Run(argv, options);
    EXPECT_EQ(result.status, 0) << result.err;
    ProbeRun run;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) run.out.push_back(line);
    run.proxied = proxy.Lines("PROXY ");
    return run;
  }
};

TEST_F(HttpProxyTest, EnvironmentChoosesTheProxy) {
  std::string plainPort = plain_->port();
  std::string tlsPort = tls_->port();
  std::string viaName = "http://echo.korvu.test:" + plainPort + "/respond?body=203.0.113.7";
  std::string viaNameTls = "https://echo.korvu.test:" + tlsPort + "/respond?body=203.0.113.7";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> steps;
    bool tlsUpstream;
    std::vector<std::string> out;
    std::vector<std::string> proxied;
  } cases[] = {
      {"http_proxy",
       {{"http_proxy", "http://127.0.0.1:PROXY"}},
       {"get:" + viaName, "post:" + viaName},
       false,
       {"ADDRESS 203.0.113.7", "BODY 203.0.113.7"},
       {"GET " + viaName, "POST " + viaName}},
      {"HTTP_PROXY is never read, not even beside http_proxy",
       {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"http_proxy", "http://127.0.0.1:PROXY"}},
       {"get:" + viaName},
       false,
       {"ADDRESS 203.0.113.7"},
       {"GET " + viaName}},
      {"HTTP_PROXY alone: the name is resolved, and fails",
       {{"HTTP_PROXY", "http://127.0.0.1:PROXY"}},
       {"get:" + viaName},
       false,
       {"ERROR"},
       {}},
      {"http_proxy in lower case, no scheme",
       {{"http_proxy", "127.0.0.1:PROXY"}},
       {"get:" + viaName},
       false,
       {"ADDRESS 203.0.113.7"},
       {"GET " + viaName}},
      {"https_proxy tunnels with CONNECT, certificate checked for the name",
       {{"https_proxy", "http://127.0.0.1:PROXY"}, {"http_proxy", "http://127.0.0.1:1"}},
       {"get:" + viaNameTls, "post:" + viaNameTls},
       true,
       {"ADDRESS 203.0.113.7", "BODY 203.0.113.7"},
       {"CONNECT echo.korvu.test:" + tlsPort}},
      {"http_proxy is not used for https: the name is resolved, and fails",
       {{"http_proxy", "http://127.0.0.1:PROXY"}},
       {"get:" + viaNameTls},
       true,
       {"ERROR"},
       {}},
      {"NO_PROXY bypasses the proxy: the name is then resolved, and fails",
       {{"http_proxy", "http://127.0.0.1:PROXY"}, {"NO_PROXY", "example.org,bypass.korvu.test"}},
       {"get:http://bypass.korvu.test:" + plainPort + "/respond?body=203.0.113.7",
        "get:" + viaName},
       false,
       {"ERROR", "ADDRESS 203.0.113.7"},
       {"GET " + viaName}},
      {"no_proxy with a domain suffix",
       {{"http_proxy", "http://127.0.0.1:PROXY"}, {"no_proxy", ".korvu.test"}},
       {"get:" + viaName},
       false,
       {"ERROR"},
       {}},
      {"loopback and localhost never go through a proxy",
       {{"http_proxy", "http://127.0.0.1:PROXY"}, {"HTTPS_PROXY", "http://127.0.0.1:PROXY"}},
       {"get:http://127.0.0.1:" + plainPort + "/respond?body=203.0.113.7",
        "get:http://localhost:" + plainPort + "/respond?body=203.0.113.7",
        "get:https://localhost:" + tlsPort + "/respond?body=203.0.113.7"},
       false,
       {"ADDRESS 203.0.113.7", "ADDRESS 203.0.113.7", "ADDRESS 203.0.113.7"},
       {}},
      {"the variables are read once, at the first exchange",
       {{"http_proxy", "http://127.0.0.1:PROXY"}},
       {"get:" + viaName, "setenv:http_proxy=http://127.0.0.1:1", "get:" + viaName},
       false,
       {"ADDRESS 203.0.113.7", "SET", "ADDRESS 203.0.113.7"},
       {"GET " + viaName, "GET " + viaName}},
      {"an IPv6 echo through a proxy reached over IPv4",
       {{"HTTPS_PROXY", "http://127.0.0.1:PROXY"}},
       {"get6:https://echo.korvu.test:" + tlsPort + "/respond?body=2001:db8::7"},
       true,
       {"ADDRESS 2001:db8::7"},
       {"CONNECT echo.korvu.test:" + tlsPort}},
      {"a direct IPv6 echo is never reached over IPv4",
       {},
       {"get6:https://127.0.0.1:" + tlsPort + "/respond?body=2001:db8::7"},
       true,
       {"ERROR"},
       {}},
      {"a proxy set after the first exchange is not used",
       {},
       {"get:http://127.0.0.1:" + plainPort + "/respond?body=203.0.113.7",
        "setenv:http_proxy=http://127.0.0.1:PROXY", "get:" + viaName},
       false,
       {"ADDRESS 203.0.113.7", "SET", "ERROR"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run = Probe(c.env, c.steps, c.tlsUpstream);
    ASSERT_EQ(run.out.size(), c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_TRUE(run.out[i].starts_with(c.out[i])) << run.out[i];
    }
    EXPECT_EQ(run.proxied, c.proxied);
  }
}

// A direct connection to an echo service uses its list's family alone, but
// the connection to a proxy may use either: the proxy resolves the service's
// name itself. The answer must still be an address of the list's family.
TEST_F(HttpProxyTest, TheConnectionToAProxyMayUseEitherFamily) {
  const std::string plainPort = plain_->port();
  const std::string tlsPort = tls_->port();
  auto echo = [](const std::string& scheme, const std::string& port, const std::string& body) {
    return scheme + "://echo.korvu.test:" + port + "/respond?body=" + body;
  };
  struct Case {
    std::string name;
    std::string proxyHost;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> steps;
    bool tlsUpstream;
    std::vector<std::string> out;
    std::vector<std::string> proxied;
  } cases[] = {
      {"https through a proxy on ::1 only, by address",
       "::1",
       {{"HTTPS_PROXY", "http://[::1]:PROXY"}},
       {"get:" + echo("https", tlsPort, "203.0.113.7"),
        "post:" + echo("https", tlsPort, "203.0.113.8")},
       true,
       {"ADDRESS 203.0.113.7", "BODY 203.0.113.8"},
       {"CONNECT echo.korvu.test:" + tlsPort}},
      {"http through a proxy on ::1 only",
       "::1",
       {{"http_proxy", "http://[::1]:PROXY"}},
       {"get:" + echo("http", plainPort, "203.0.113.7")},
       false,
       {"ADDRESS 203.0.113.7"},
       {"GET " + echo("http", plainPort, "203.0.113.7")}},
      {"an IPv6 answer through the proxy still does not count for IPv4",
       "::1",
       {{"HTTPS_PROXY", "http://[::1]:PROXY"}},
       {"get:" + echo("https", tlsPort, "2001:db8::7")},
       true,
       {"ERROR ip not found"},
       {"CONNECT echo.korvu.test:" + tlsPort}},
      {"an IPv6 lookup through a proxy on 127.0.0.1 only",
       "127.0.0.1",
       {{"HTTPS_PROXY", "http://127.0.0.1:PROXY"}},
       {"get6:" + echo("https", tlsPort, "2001:db8::7"),
        "get6:" + echo("https", tlsPort, "203.0.113.7")},
       true,
       {"ADDRESS 2001:db8::7", "ERROR ip not found"},
       {"CONNECT echo.korvu.test:" + tlsPort}},
      {"an unusable proxy is named by its variable, never quoted",
       "::1",
       {{"HTTPS_PROXY", "bogus://u:s3cr3t@[::1]:PROXY"}},
       {"get:https://echo.korvu.test:" + tlsPort + "/ip?token=s3cr3t#s3cr3t"},
       true,
       {"ERROR HTTPS_PROXY is not a usable proxy URL"},
       {}},
      {"NO_PROXY still bypasses the proxy",
       "::1",
       {{"HTTPS_PROXY", "http://[::1]:PROXY"}, {"NO_PROXY", "korvu.test"}},
       {"get:" + echo("https", tlsPort, "203.0.113.7")},
       true,
       {"ERROR"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run = Probe(c.env, c.steps, c.tlsUpstream, c.proxyHost);
    ASSERT_EQ(run.out.size(), c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_TRUE(run.out[i].starts_with(c.out[i])) << run.out[i];
      EXPECT_EQ(run.out[i].find("s3cr3t"), std::string::npos) << run.out[i];
    }
    EXPECT_EQ(run.proxied, c.proxied);
  }
}

// No error text quotes a proxy value, nor what libcurl would quote of one: a
// password must not reach the log. Values that libcurl cannot use, or that
// hold a path, query or fragment (a password's "/", "?" or "#" left
// unescaped), fail each call naming the variable alone.
TEST_F(HttpProxyTest, ProxyPasswordsNeverReachAnErrorText) {
  const std::string echo = "https://echo.korvu.test:" + tls_->port() + "/respond?body=203.0.113.7";
  const std::string unusable = "ERROR HTTPS_PROXY is not a usable proxy URL";
  struct Case {
    std::string name;
    std::pair<std::string, std::string> variable;
    std::string out;  // each step's line begins with it
    std::string secret;
  } cases[] = {
      {"a port out of range",
       {"HTTPS_PROXY", "user:S3CRETPW@127.0.0.1:99999"},
       unusable,
       "S3CRETPW"},
      {"a \"/\" in the password",
       {"HTTPS_PROXY", "http://user:pa/ss@127.0.0.1:PROXY"},
       unusable,
       "user:pa"},
      {"a \"?\" in the password",
       {"HTTPS_PROXY", "http://user:pa?ss@127.0.0.1:PROXY"},
       unusable,
       "user:pa"},
      {"a \"#\" in the password",
       {"HTTPS_PROXY", "http://user:pa#ss@127.0.0.1:PROXY"},
       unusable,
       "user:pa"},
      // libcurl would take the user name for the proxy's host.
      {"a \"#\" after digits",
       {"HTTPS_PROXY", "http://user:12#ss@127.0.0.1:PROXY"},
       unusable,
       "user"},
      {"the variable as it is spelt",
       {"https_proxy", "http://user:pa?ss@127.0.0.1:PROXY"},
       "ERROR https_proxy is not a usable proxy URL",
       "user:pa"},
      {"an unknown scheme",
       {"ALL_PROXY", "bogus://user:S3CRETPW@127.0.0.1:PROXY"},
       "ERROR ALL_PROXY is not a usable proxy URL",
       "S3CRETPW"},
      // Usable, but nothing listens there: libcurl's own error, which
      // quotes no password.
      {"a proxy that refuses",
       {"HTTPS_PROXY", "http://user:S3CRETPW@127.0.0.1:1"},
       "ERROR Failed to connect to 127.0.0.1 port 1",
       "S3CRETPW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run = Probe({c.variable}, {"get:" + echo, "post:" + echo}, true);
    ASSERT_EQ(run.out.size(), 2u);
    for (const std::string& line : run.out) {
      EXPECT_TRUE(line.starts_with(c.out)) << line;
      EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
    EXPECT_TRUE(run.proxied.empty());
  }
}

// A proxy's user name and password, escaped in its URL, still reach the
// proxy: libcurl is given them apart from the URL.
TEST_F(HttpProxyTest, ProxyCredentialsStillAuthenticate) {
  const std::string raw = "http://echo.korvu.test:" + plain_->port() + "/raw";
  ProbeRun run =
      Probe({{"http_proxy", "http://us%40er:S3CRET%2FPW@127.0.0.1:PROXY"}}, {"post:" + raw}, false);
  ASSERT_FALSE(run.out.empty());
  // The proxy passes the request on in origin form.
  EXPECT_TRUE(run.out[0].starts_with("BODY POST /raw HTTP/1.1")) << run.out[0];
  // "us@er:S3CRET/PW" in base64.
  EXPECT_NE(std::find(run.out.begin(), run.out.end(),
                      "Proxy-Authorization: Basic dXNAZXI6UzNDUkVUL1BX\r"),
            run.out.end());
  EXPECT_EQ(run.proxied, std::vector<std::string>{"POST " + raw});
}

// Which proxy a request takes, as libcurl 7.88 chose it from the same
// variables (each row checked with the curl program): in a network namespace
// of this thread's own, holding only loopback, so that a request that goes
// straight to a name or to 192.0.2.1 fails at once and leaves nothing.
class ProxyRulesTest : public HttpTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    namespace_ = std::make_unique<testing_support::ThreadNetworkNamespace>();
    ASSERT_EQ(namespace_->error(), "");
  }
  void TearDown() override { namespace_.reset(); }

  std::unique_ptr<testing_support::ThreadNetworkNamespace> namespace_;
};

TEST_F(ProxyRulesTest, TheVariablesChooseAsLibcurlDid) {
  StandIn plain({});
  StandIn tls({"--cert", ca_.certFile, "--key", ca_.keyFile});
  const std::string body = "/respond?body=203.0.113.7";
  const std::string viaName = "http://echo.korvu.test:" + plain.port() + body;
  const std::string viaAddress = "http://192.0.2.1:" + plain.port() + body;
  const std::string tlsName = "https://echo.korvu.test:" + tls.port() + body;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;  // "P1", "P2": the two proxies
    std::string url;
    std::string out;
    std::string via;  // "P1", "P2", or empty: straight
  } cases[] = {
      {"https_proxy beats HTTPS_PROXY",
       {{"https_proxy", "P1"}, {"HTTPS_PROXY", "P2"}},
       tlsName,
       "ADDRESS 203.0.113.7",
       "P1"},
      {"upper-case HTTP_PROXY is ignored", {{"HTTP_PROXY", "P1"}}, viaName, "ERROR", ""},
      {"ALL_PROXY when no scheme's variable is set",
       {{"HTTP_PROXY", "P2"}, {"ALL_PROXY", "P1"}},
       viaName,
       "ADDRESS 203.0.113.7",
       "P1"},
      {"NO_PROXY=0.0.0.0/0 does not bypass the proxy for 192.0.2.1",
       {{"http_proxy", "P1"}, {"NO_PROXY", "0.0.0.0/0"}},
       viaAddress,
       "ADDRESS 203.0.113.7",
       "P1"},
      {"NO_PROXY=x,* does not bypass it",
       {{"http_proxy", "P1"}, {"NO_PROXY", "x,*"}},
       viaName,
       "ADDRESS 203.0.113.7",
       "P1"},
      {"NO_PROXY=* does", {{"http_proxy", "P1"}, {"NO_PROXY", "*"}}, viaName, "ERROR", ""},
      {"no_proxy beats NO_PROXY",
       {{"http_proxy", "P1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "korvu.test"}},
       viaName,
       "ADDRESS 203.0.113.7",
       "P1"},
  };
  // Two proxies for each upstream; a row counts what each passed on.
  StandIn plainP1({"--proxy-upstream", "127.0.0.1:" + plain.port()});
  StandIn plainP2({"--proxy-upstream", "127.0.0.1:" + plain.port()});
  StandIn tlsP1({"--proxy-upstream", "127.0.0.1:" + tls.port()});
  StandIn tlsP2({"--proxy-upstream", "127.0.0.1:" + tls.port()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool overTls = c.url.starts_with("https");
    StandIn& p1 = overTls ? tlsP1 : plainP1;
    StandIn& p2 = overTls ? tlsP2 : plainP2;
    const std::size_t before1 = p1.Lines("PROXY ").size();
    const std::size_t before2 = p2.Lines("PROXY ").size();
    Subprocess::Options options;
    options.unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                        "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
    for (auto [name, value] : c.env) {
      if (value == "P1") value = "http://127.0.0.1:" + p1.port();
      if (value == "P2") value = "http://127.0.0.1:" + p2.port();
      std::erase(options.unsetEnv, name);
      options.env.emplace_back(name, value);
    }
    testing_support::RunResult result =
        testing_support::Run({KORVU_HTTP_PROBE, ca_.caFile, "get:" + c.url}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
    const std::string via = p1.Lines("PROXY ").size() > before1   ? "P1"
                            : p2.Lines("PROXY ").size() > before2 ? "P2"
                                                                  : "";
    EXPECT_EQ(via, c.via);
  }
}

}  // namespace
}  // namespace korvu
