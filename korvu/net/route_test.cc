// The route each request takes, as the proxy variables of a process choose it.

#include "korvu/net/route.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/build_config.h"
#include "korvu/net/echo.h"
#include "korvu/net/http.h"
#include "korvu/net/testing.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using testing_support::StandIn;
using testing_support::Subprocess;

// Proxy variables are read once per process, so each case runs http_probe.
class HttpProxyTest : public HttpTest {
 protected:
  struct ProbeRun {
    std::vector<std::string> out;  // one line per step
    std::vector<std::string> proxied;
    std::vector<testing_support::SeenRequest> tunnels;  // the CONNECT requests
    std::vector<testing_support::SeenRequest> all;      // every request the proxy saw

    std::vector<testing_support::SeenRequest> requests(std::string_view start) const {
      std::vector<testing_support::SeenRequest> found;
      for (const auto& r : all) {
        if (r.requestLine.starts_with(start)) found.push_back(r);
      }
      return found;
    }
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
    run.tunnels = proxy.Requests("CONNECT ");
    run.all = proxy.Requests("");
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

// Every SOCKS scheme libcurl speaks is usable. With socks, socks4 and socks5
// this machine resolves the echo service's name and hands the proxy an
// address, which must be of the lookup's family; with socks4a and socks5h
// the proxy gets the name. The probe runs where echo.korvu.test resolves to
// both 127.0.0.1 and ::1 (a mount namespace of its own with its own
// /etc/hosts), as a dual-stack service's name does.
TEST_F(HttpProxyTest, SocksSchemesAndWhoResolves) {
  // util-linux's unshare, found by the shell.
  if (testing_support::Run({"/bin/sh", "-c", "exec unshare -rm true"}).status != 0) {
    GTEST_SKIP() << "unshare -rm (a user and mount namespace) is not available";
  }
  const std::string hosts = dir_->WriteFile("socks_hosts",
                                            "127.0.0.1 localhost\n"
                                            "127.0.0.1 echo.korvu.test\n"
                                            "::1 echo.korvu.test\n");
  const std::string port = plain_->port();
  const std::string echo4 = "http://echo.korvu.test:" + port + "/respond?body=203.0.113.7";
  const std::string echo6 = "http://echo.korvu.test:" + port + "/respond?body=2001:db8::7";
  struct Case {
    std::string proxy;  // "PROXY": the stand-in's port
    std::string proxyHost;
    std::string step;
    std::string out;
    std::vector<std::string> asked;  // what the SOCKS stand-in was asked for
  } cases[] = {
      {"socks5://127.0.0.1:PROXY",
       "127.0.0.1",
       "get:" + echo4,
       "ADDRESS 203.0.113.7",
       {"5 127.0.0.1:" + port}},
      {"socks5://[::1]:PROXY", "::1", "get6:" + echo6, "ADDRESS 2001:db8::7", {"5 [::1]:" + port}},
      {"socks4://127.0.0.1:PROXY",
       "127.0.0.1",
       "get:" + echo4,
       "ADDRESS 203.0.113.7",
       {"4 127.0.0.1:" + port}},
      {"socks://127.0.0.1:PROXY",
       "127.0.0.1",
       "get:" + echo4,
       "ADDRESS 203.0.113.7",
       {"4 127.0.0.1:" + port}},
      // SOCKS4 carries IPv4 addresses alone: an IPv6 lookup through it
      // would reach the service over IPv4.
      {"socks4://[::1]:PROXY",
       "::1",
       "get6:" + echo6,
       "ERROR ALL_PROXY names a SOCKS4 proxy, which cannot reach an IPv6 address",
       {}},
      {"socks://[::1]:PROXY", "::1", "get6:" + echo6, "ERROR ALL_PROXY names a SOCKS4 proxy", {}},
      {"socks4a://127.0.0.1:PROXY",
       "127.0.0.1",
       "get:" + echo4,
       "ADDRESS 203.0.113.7",
       {"4a echo.korvu.test:" + port}},
      {"socks5h://127.0.0.1:PROXY",
       "127.0.0.1",
       "get:" + echo4,
       "ADDRESS 203.0.113.7",
       {"5 echo.korvu.test:" + port}},
      // The proxy resolves: it may be reached over the other family.
      {"socks5h://127.0.0.1:PROXY",
       "127.0.0.1",
       "get6:" + echo6,
       "ADDRESS 2001:db8::7",
       {"5 echo.korvu.test:" + port}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.step);
    StandIn socks({"--host", c.proxyHost, "--socks-upstream", "127.0.0.1:" + port});
    c.proxy.replace(c.proxy.find("PROXY"), 5, socks.port());
    Subprocess::Options options;
    options.unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                        "all_proxy",  "NO_PROXY",   "no_proxy"};
    options.env = {{"ALL_PROXY", c.proxy}};
    testing_support::RunResult result = testing_support::Run(
        {"/bin/sh", "-c",
         "exec unshare -rm sh -c 'mount --bind \"$0\" /etc/hosts && exec \"$@\"' \"$@\"", "sh",
         hosts, KORVU_HTTP_PROBE, ca_.caFile, c.step},
        options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
    EXPECT_EQ(socks.Lines("SOCKS "), c.asked);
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

// What reaches a proxy carries nothing of libcurl's own habits: no
// "Proxy-Connection", a header no standard defines, neither in the CONNECT
// that opens a tunnel nor in a plain-HTTP request handed to the proxy. The
// proxy's credentials still go with both.
TEST_F(HttpProxyTest, NoProxyConnectionHeaderReachesTheProxy) {
  const std::string tls = "https://echo.korvu.test:" + tls_->port() + "/respond?body=203.0.113.7";
  ProbeRun tunnel = Probe({{"HTTPS_PROXY", "http://user:pw@127.0.0.1:PROXY"}},
                          {"get:" + tls, "post:" + tls}, true);
  ASSERT_EQ(tunnel.out, (std::vector<std::string>{"ADDRESS 203.0.113.7", "BODY 203.0.113.7"}));
  ASSERT_FALSE(tunnel.tunnels.empty());
  for (const testing_support::SeenRequest& request : tunnel.tunnels) {
    EXPECT_EQ(request.requestLine, "CONNECT echo.korvu.test:" + tls_->port() + " HTTP/1.1");
    // "user:pw" in base64.
    EXPECT_EQ(request.headers,
              (std::multiset<std::string>{"Host: echo.korvu.test:" + tls_->port(),
                                          "Proxy-Authorization: Basic dXNlcjpwdw==",
                                          "User-Agent: " + std::string(kUserAgent)}));
  }
  const std::string plain =
      "http://echo.korvu.test:" + plain_->port() + "/respond?body=203.0.113.7";
  ProbeRun forwarded = Probe({{"http_proxy", "http://user:pw@127.0.0.1:PROXY"}},
                             {"get:" + plain, "post:" + plain}, false);
  ASSERT_EQ(forwarded.out, (std::vector<std::string>{"ADDRESS 203.0.113.7", "BODY 203.0.113.7"}));
  EXPECT_EQ(forwarded.proxied, (std::vector<std::string>{"GET " + plain, "POST " + plain}));
  for (std::string_view start : {"GET http", "POST http"}) {
    SCOPED_TRACE(start);
    std::vector<testing_support::SeenRequest> requests = forwarded.requests(start);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].headers.contains("Proxy-Authorization: Basic dXNlcjpwdw=="));
    for (const std::string& header : requests[0].headers) {
      EXPECT_FALSE(header.starts_with("Proxy-Connection")) << header;
    }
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
