// The transport under every call: trust, the handle pool shared by threads,
// and the connections it keeps alive.

#include "korvu/net/transport.h"

#include <atomic>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/net/echo.h"
#include "korvu/net/http.h"
#include "korvu/net/testing.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using testing_support::QueryEscape;
using testing_support::StandIn;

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
  // A connection to the same server that the test CA verified is kept open:
  // a call with other roots never borrows it.
  ASSERT_FALSE(PostFormRequest(tls_->Url("https", "/respond?body=ok"), {}, settings_).error);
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

// A seldom call (a notification) closes its connection when it ends, so that
// it neither holds a TLS session while idle nor displaces the two
// connections the cycle keeps on the handle.
TEST(HttpKeepAliveTest, ASeldomCallKeepsNoConnectionAndTakesNoneOfTheCycles) {
  testing_support::TempDir dir;
  testing_support::TestCa ca = testing_support::MakeTestCa(dir.path());
  StandIn cyclePeer({"--cert", ca.certFile, "--key", ca.keyFile});
  StandIn hook({"--cert", ca.certFile, "--key", ca.keyFile});
  const HttpSettings settings{.caFile = ca.caFile};
  const HttpSettings seldom{.caFile = ca.caFile, .closeAfter = true};
  for (int i = 0; i < 5; ++i) {
    HttpReply reply = PostFormRequest(cyclePeer.Url("https", "/respond?body=ok"), {}, settings);
    ASSERT_FALSE(reply.error) << reply.error.message();
    auto address =
        GetPublicNetworkIp(cyclePeer.Url("https", "/respond?body=203.0.113.7"), settings);
    ASSERT_TRUE(address) << address.error().message();
    HttpReply sent = PostRequest(hook.Url("https", "/respond?body=ok"), "{}",
                                 {"Content-Type: application/json"}, seldom);
    ASSERT_FALSE(sent.error) << sent.error.message();
  }
  EXPECT_EQ(cyclePeer.Lines("CONNECTION ").size(), 2u);
  EXPECT_EQ(hook.Lines("CONNECTION ").size(), 5u);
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

}  // namespace
}  // namespace korvu

namespace korvu {
namespace {

// Runs its arguments where no name server answers: in a network and mount
// namespace of their own whose /etc/resolv.conf ($RESOLV) names 127.0.0.1,
// where a UDP socket that the command inherits is bound and never read, so
// every query waits for the resolver's own time-outs (5 s, twice).
constexpr char kSilentResolver[] = R"(set -e
ip link set lo up
mount --bind "$RESOLV" /etc/resolv.conf
exec python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
s.set_inheritable(True)
os.execv(sys.argv[1], sys.argv[1:])
' "$@"
)";

// Every call stays within its limit, name resolution included: libcurl's
// resolver thread, still waiting for the name server, is left behind rather
// than waited for, and the handle it held is not used again.
TEST(HttpNameServerTest, OneThatNeverAnswersCostsNoMoreThanTheLimit) {
  testing_support::TempDir dir;
  const std::string script = dir.WriteFile("silent_resolver.sh", kSilentResolver);
  const std::string resolv = dir.WriteFile("resolv.conf", "nameserver 127.0.0.1\n");
  testing_support::Subprocess::Options options;
  options.env = {{"RESOLV", resolv}};
  options.unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                      "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  // util-linux's unshare, found by the shell, as an unprivileged user may
  // run it where user namespaces are allowed.
  const auto inNamespace = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec unshare -rnm /bin/sh \"$0\" \"$@\"", script});
    return testing_support::Run(argv, options);
  };
  if (inNamespace({"/bin/true"}).status != 0) {
    GTEST_SKIP() << "unshare -rnm (user, network and mount namespaces) or python3 is not available";
  }
  testing_support::RunResult result = inNamespace(
      {KORVU_HTTP_PROBE, "", "limit:1000", "get:http://echo.korvu.test/", "took",
       "post:https://api.korvu.test/Record.List", "took", "get:http://echo.korvu.test/", "took"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  ASSERT_EQ(out.size(), 7u) << result.out;
  for (std::size_t step : {1u, 3u, 5u}) {
    EXPECT_TRUE(out[step].starts_with("ERROR Resolving timed out")) << out[step];
    // The limit is 1 s; the resolver's own time-outs would take 10 s. The
    // margin is for a loaded machine.
    ASSERT_TRUE(out[step + 1].starts_with("TOOK ")) << out[step + 1];
    EXPECT_LT(std::stol(out[step + 1].substr(5)), 3000) << out[step];
  }
}

}  // namespace
}  // namespace korvu
