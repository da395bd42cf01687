#include "korvu/proxy.h"

#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(NoProxyMatchesTest, NamesSuffixesAddressesAndStar) {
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
      {"example", "echo.example", true},
      {".example", "echo.example", true},
      {".example", "example", true},
      {"ample", "example", false},
      {"example", "example.org", false},
      {"cho.example", "echo.example", false},
      {"a.example,b.example", "b.example", true},
      {"a.example, b.example", "b.example", true},
      {"a.example b.example", "b.example", true},
      {",,a.example,,", "a.example", true},
      {"*", "echo.example", true},
      {"*", "[2001:db8::1]", true},
      {"a.example,*", "echo.example", true},
      {"*.example", "echo.example", false},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.0/24", "192.0.2.200", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"10.0.0.0/8", "10.255.0.1", true},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"192.0.2.1/33", "192.0.2.1", false},
      {"192.0.2.1/x", "192.0.2.1", false},
      // A name never matches an address, nor the reverse.
      {"192.0.2.1", "192.0.2.1.example", false},
      {"example", "192.0.2.1", false},
      {"2001:db8::1", "[2001:db8::1]", true},
      {"2001:DB8:0::1", "[2001:db8::1]", true},
      {"2001:db8::/32", "[2001:db8:ffff::1]", true},
      {"2001:db8::/32", "[2001:db9::1]", false},
      {"[2001:db8::1]", "[2001:db8::1]", false},
      {"192.0.2.0/24", "[::ffff:192.0.2.1]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host), c.matches)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host;
  }
}

TEST(ProxyForTest, SchemeChoosesTheVariableAndLoopbackGoesDirect) {
  const ProxySettings proxies{.forHttps = "http://[::1]:3128",
                              .forHttp = "http://proxy.example:8080",
                              .noProxy = "bypass.example"};
  struct Case {
    const char* scheme;
    const char* host;
    std::string proxy;
  } cases[] = {
      {"https", "echo.example", "http://[::1]:3128"},
      {"http", "echo.example", "http://proxy.example:8080"},
      {"https", "bypass.example", ""},
      {"https", "www.bypass.example", ""},
      {"https", "localhost", ""},
      {"https", "echo.localhost", ""},
      {"https", "127.0.0.2", ""},
      {"https", "[::1]", ""},
      {"https", "[2001:db8::1]", "http://[::1]:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(proxies, c.scheme, c.host), c.proxy) << c.scheme << "://" << c.host;
  }
  EXPECT_EQ(ProxyFor({}, "https", "echo.example"), "");
}

}  // namespace
}  // namespace korvu
