// The requests of http.h: what a POST sends, the redirects a call follows
// and refuses, its limits of time and size, and the texts that name a URL.

#include "korvu/net/http.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/build_config.h"
#include "korvu/net/echo.h"
#include "korvu/net/testing.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using std::chrono::seconds;
using testing_support::ParseRequest;
using testing_support::QueryEscape;
using testing_support::SeenRequest;
using testing_support::StandIn;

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

}  // namespace
}  // namespace korvu
