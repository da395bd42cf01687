#include "korvu/net/proxy.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// The outcomes of libcurl 7.88.1 (Debian 12): each row was checked with the
// curl program and these variables in its environment, in a network
// namespace of its own, by which proxy (or none) the request went through.
TEST(NoProxyMatchesTest, AsLibcurlDecides) {
  struct Case {
    const char* noProxy;
    const char* host;
    bool matches;
  } cases[] = {
      {"", "echo.example", false},
      {"echo.example", "echo.example", true},
      {"echo.example", "ECHO.Example", true},
      {"echo.example", "echo.example.", true},
      {"echo.example.", "echo.example", true},
      {"KORVU.TEST.", "echo.korvu.test", true},
      {"example", "echo.example", true},
      {".example", "echo.example", true},
      {".example", "example", true},
      {"ample", "example", false},
      {"orvu.test", "echo.korvu.test", false},
      {"example", "example.org", false},
      {"cho.example", "echo.example", false},
      {"*.example", "echo.example", false},
      {".", "echo.example", false},
      {"korvu.test:80", "echo.korvu.test", false},
      // Commas, spaces and tabs separate the items.
      {"a.example,b.example", "b.example", true},
      {"a.example, b.example", "b.example", true},
      {"a.example b.example", "b.example", true},
      {"a.example\tb.example", "b.example", true},
      {",,a.example,,", "a.example", true},
      // "*" counts as the whole value only.
      {"*", "echo.example", true},
      {"*", "[2001:db8::1]", true},
      {"*", "192.0.2.1", true},
      {" *", "echo.example", false},
      {"a.example,*", "echo.example", false},
      {"*,a.example", "echo.example", false},
      // IPv4 hosts: addresses and prefix lengths, read as atoi reads them.
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.0/24", "192.0.2.200", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.128/25", "192.0.2.1", false},
      {"192.0.0.0/8", "192.0.2.1", true},
      {"10.0.0.0/8", "10.255.0.1", true},
      {"0.0.0.0/0", "192.0.2.1", false},  // /0 is the address alone
      {"192.0.2.1/0", "192.0.2.1", true},
      {"192.0.2.1/32", "192.0.2.1", true},
      {"192.0.2.1/33", "192.0.2.1", false},
      {"192.0.2.1/-1", "192.0.2.1", false},
      {"192.0.2.1/x", "192.0.2.1", true},  // atoi("x") is 0
      {"192.0.2.0/24x", "192.0.2.1", true},
      {"192.0.2.0/", "192.0.2.1", false},
      {"192.0.2.1/99999999999999999999", "192.0.2.1", false},
      // A name never matches an IPv4 address, nor the reverse.
      {"2.1", "192.0.2.1", false},
      {".2.1", "192.0.2.1", false},
      {"127.0.0.1", "echo.korvu.test", false},
      {"192.0.2.1", "192.0.2.1.example", false},
      // IPv6 hosts compare as names, spelt as the URL holds them.
      {"2001:db8::99", "[2001:db8::99]", true},
      {"2001:DB8::99", "[2001:db8::99]", true},
      {"2001:DB8:0::99", "[2001:db8::99]", false},
      {"2001:db8::/32", "[2001:db8::99]", false},
      {"::/0", "[2001:db8::99]", false},
      {"[2001:db8::99]", "[2001:db8::99]", false},
      {"db8::99", "[2001:db8::99]", false},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]", true},
      {"192.0.2.0/24", "[::ffff:192.0.2.1]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host), c.matches)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host;
  }
}

// Which variable each scheme takes, as libcurl 7.88.1 chose (checked with
// curl as above): lower case first, never HTTP_PROXY, ALL_PROXY when no
// scheme's variable is set, an empty variable as unset.
TEST(ProxySettingsTest, FromEnvironmentAsLibcurlChooses) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    ProxyVariable https;
    ProxyVariable http;
    std::string noProxy;
  } cases[] = {
      {"nothing set", {}, {}, {}, ""},
      {"https_proxy beats HTTPS_PROXY",
       {{"https_proxy", "p1"}, {"HTTPS_PROXY", "p2"}},
       {"https_proxy", "p1"},
       {},
       ""},
      {"HTTPS_PROXY alone", {{"HTTPS_PROXY", "p2"}}, {"HTTPS_PROXY", "p2"}, {}, ""},
      {"an empty https_proxy counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "p2"}},
       {"HTTPS_PROXY", "p2"},
       {},
       ""},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "p1"}}, {}, {}, ""},
      {"http_proxy for http alone", {{"http_proxy", "p1"}}, {}, {"http_proxy", "p1"}, ""},
      {"ALL_PROXY when no scheme's variable is set",
       {{"HTTP_PROXY", "p1"}, {"ALL_PROXY", "p2"}},
       {"ALL_PROXY", "p2"},
       {"ALL_PROXY", "p2"},
       ""},
      {"all_proxy beats ALL_PROXY",
       {{"all_proxy", "p1"}, {"ALL_PROXY", "p2"}},
       {"all_proxy", "p1"},
       {"all_proxy", "p1"},
       ""},
      {"an empty all_proxy counts as unset",
       {{"all_proxy", ""}, {"ALL_PROXY", "p2"}},
       {"ALL_PROXY", "p2"},
       {"ALL_PROXY", "p2"},
       ""},
      {"a scheme's variable beats all_proxy",
       {{"HTTPS_PROXY", "p1"}, {"all_proxy", "p2"}},
       {"HTTPS_PROXY", "p1"},
       {"all_proxy", "p2"},
       ""},
      {"no_proxy beats NO_PROXY", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, {}, {}, "a"},
      {"an empty no_proxy counts as unset", {{"no_proxy", ""}, {"NO_PROXY", "b"}}, {}, {}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings settings = ProxySettings::FromEnvironment([&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(settings.forHttps, c.https);
    EXPECT_EQ(settings.forHttp, c.http);
    EXPECT_EQ(settings.noProxy, c.noProxy);
  }
}

TEST(ProxyForTest, SchemeChoosesTheVariableAndLoopbackGoesDirect) {
  const ProxySettings proxies{.forHttps = {"HTTPS_PROXY", "http://[::1]:3128"},
                              .forHttp = {"http_proxy", "http://proxy.example:8080"},
                              .noProxy = "bypass.example"};
  const ProxyVariable https = proxies.forHttps;
  const ProxyVariable http = proxies.forHttp;
  struct Case {
    const char* scheme;
    const char* host;
    ProxyVariable proxy;
  } cases[] = {
      {"https", "echo.example", https},
      {"http", "echo.example", http},
      {"https", "bypass.example", {}},
      {"https", "www.bypass.example", {}},
      // korvu's own rule, where libcurl 7.88 would use the proxy.
      {"https", "localhost", {}},
      {"https", "echo.localhost", {}},
      {"https", "127.0.0.2", {}},
      {"https", "[::1]", {}},
      {"https", "[2001:db8::1]", https},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(proxies, c.scheme, c.host), c.proxy) << c.scheme << "://" << c.host;
  }
  EXPECT_EQ(ProxyFor({}, "https", "echo.example"), ProxyVariable{});
}

}  // namespace
}  // namespace korvu
