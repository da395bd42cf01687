// The real korvu executable against local stand-ins of the provider and the
// echo service, in a private network and mount namespace (tests/sandbox.sh).
// A scenario spans at most two update cycles of one korvu (three for a
// refused login and for a change of the delegated prefix, two of each of two
// for the restart scenario).
//
// korvu's clocks run several times faster than real time through libfaketime
// (ClockRate below; the rate of each build is chosen in tests/CMakeLists.txt):
// its 30-second cycles, its login pause, its 10-second time limit and the
// times it logs shrink alike, so that every scenario plays out as it would in
// real time, in seconds, while the stand-ins keep real time.
// KORVU_TEST_CLOCK_RATE=1 runs them in real time.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "korvu/build_config.h"
#include "tests/support/log_lines.h"
#include "tests/support/testing.h"

namespace {

using nlohmann::json;
using testing_support::Created;
using testing_support::LogMessages;
using testing_support::ReadFile;
using testing_support::Refreshed;
using testing_support::RefreshFailed;
using testing_support::Subprocess;
using testing_support::TempDir;
using testing_support::Unchanged;

// The host part of an https URL from the build settings.
std::string HostOf(const std::string& url) {
  std::string host;
  RE2::PartialMatch(url, R"(^https://([^/:]+))", &host);
  return host;
}

// How many times faster than real time korvu's clocks run: the build's rate
// (1 without libfaketime) unless KORVU_TEST_CLOCK_RATE says otherwise.
int ClockRate() {
  if (std::string(KORVU_TEST_FAKETIME).empty()) return 1;
  const char* rate = std::getenv("KORVU_TEST_CLOCK_RATE");
  return rate ? std::max(1, std::atoi(rate)) : KORVU_TEST_CLOCK_RATE;
}

json Record(const std::string& id, const std::string& name, const std::string& value,
            const std::string& type = "A") {
  return {{"id", id},       {"ttl", "600"},       {"value", value},
          {"enabled", "1"}, {"status", "enable"}, {"updated_on", "2026-01-01 12:00:00"},
          {"name", name},   {"line", "默认"},     {"line_id", "0"},
          {"type", type},   {"weight", nullptr},  {"monitor_status", ""},
          {"remark", ""},   {"use_aqb", "no"},    {"mx", "0"}};
}

class EndToEndTest : public ::testing::Test {
 protected:
  // Where the notification services' stand-in answers in the sandbox.
  static constexpr char kNotifyHost[] = "notify.example";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    // The CA's files land where the sandbox looks for them: server.pem,
    // server.key and certs/ in the work directory.
    testing_support::MakeTestCa(
        work_.path(), {HostOf(korvu::kApiBaseUrl), HostOf(korvu::kIpEchoUrl),
                       HostOf(korvu::kApi3BaseUrl), HostOf(korvu::kIpv6EchoUrl), kNotifyHost});
    state_ = {{"login_token", "123456,s3cr3t"},
              {"domains",
               {{"example.com",
                 {{"records",
                   {Record("100", "www", "CNAME.example.net.", "CNAME"),
                    Record("101", "www", "198.51.100.1"), Record("102", "home", "198.51.100.1"),
                    Record("103", "www", "192.0.2.99")}}}}}}};
    work_.WriteFile("korvu.ini",
                    "[common]\nid = 123456\ntoken = s3cr3t\n"
                    "[domain<www>]\ndomain = example.com\nprefix = www\n"
                    "[domain<home>]\ndomain = example.com\nprefix = home\n");
  }

  void WriteState() {
    std::string tmp = work_.WriteFile("dnspod.json.tmp", state_.dump(2));
    std::rename(tmp.c_str(), (work_.path() + "/dnspod.json").c_str());
  }
  void SetEcho(const std::string& body, const std::string& name = "echo.txt") {
    std::string tmp = work_.WriteFile(name + ".tmp", body);
    std::rename(tmp.c_str(), (work_.path() + "/" + name).c_str());
  }
  // What the IPv6 echo service on ::1 answers; without it none is started.
  void SetEcho6(const std::string& body) { SetEcho(body, "echo6.txt"); }

  // Starts korvu in its sandbox; `fresh` false keeps the provider's state
  // as the stand-in left it (korvu started again).
  void Start(bool fresh = true) {
    if (fresh) WriteState();
    Subprocess::Options options;
    options.env = {{"TZ", tz_},
                   {"SANDBOX_PYTHON", testing_support::PythonPath()},
                   {"SANDBOX_API_HOST", HostOf(korvu::kApiBaseUrl)},
                   {"SANDBOX_ECHO_HOST", HostOf(korvu::kIpEchoUrl)},
                   {"SANDBOX_API3_HOST", HostOf(korvu::kApi3BaseUrl)},
                   {"SANDBOX_ECHO6_HOST", HostOf(korvu::kIpv6EchoUrl)},
                   {"SANDBOX_LO_IPV6", loIpv6_}};
    if (!httpsProxy_.empty()) options.env.emplace_back("SANDBOX_HTTPS_PROXY", httpsProxy_);
    if (clockRate_ > 1) {
      options.env.emplace_back("SANDBOX_FAKETIME", KORVU_TEST_FAKETIME);
      options.env.emplace_back("SANDBOX_CLOCK_RATE", std::to_string(clockRate_));
    }
    korvu_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"/bin/bash", testing_support::SourceDir() + "/tests/sandbox.sh",
                                 testing_support::KorvuPath(), work_.path(), "-c",
                                 work_.path() + "/korvu.ini"},
        options);
  }

  // The log lines so far, once there are at least `count` of them.
  std::vector<std::string> WaitForLines(std::size_t count,
                                        std::chrono::seconds timeout = std::chrono::seconds(50)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::string> lines;
      std::istringstream err(korvu_->Stderr());
      for (std::string line; std::getline(err, line);) lines.push_back(line);
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static std::vector<std::string> Messages(const std::vector<std::string>& lines) {
    std::string log;
    for (const std::string& line : lines) log += line + "\n";
    return LogMessages(log);
  }

  // The requests the provider received, in order.
  std::vector<json> Requests(const std::string& logName = "dnspod.log") {
    std::vector<json> requests;
    std::istringstream log(ReadFile(work_.path() + "/" + logName));
    for (std::string line; std::getline(log, line);) requests.push_back(json::parse(line));
    return requests;
  }

  json& RecordById(const std::string& id) {
    for (json& r : state_["domains"]["example.com"]["records"]) {
      if (r["id"] == id) return r;
    }
    throw std::runtime_error("no record " + id);
  }

  // A listing of one entry's records: its name (in lower case) and type.
  static std::string ListBody(const std::string& sub, const std::string& type = "A") {
    return "domain=example.com&format=json&login_token=123456%2Cs3cr3t&record_type=" + type +
           "&sub_domain=" + sub;
  }
  static std::string DdnsBody(const std::string& id, const std::string& sub,
                              const std::string& value) {
    return "domain=example.com&format=json&login_token=123456%2Cs3cr3t&record_id=" + id +
           "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=" + sub + "&value=" + value;
  }

  // The body of a Record.Modify that sets AAAA record `id`, as Record()
  // made it, to `value`.
  static std::string AaaaBody(const std::string& id, const std::string& sub, std::string value) {
    for (std::size_t at = value.find(':'); at != std::string::npos; at = value.find(':', at)) {
      value.replace(at, 1, "%3A");
    }
    return "domain=example.com&format=json&login_token=123456%2Cs3cr3t&record_id=" + id +
           "&record_line=%E9%BB%98%E8%AE%A4&record_type=AAAA&status=enable&sub_domain=" + sub +
           "&ttl=600&value=" + value;
  }

  // Runs `command` in the sandbox's network namespace, where korvu runs.
  void InSandbox(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"/usr/bin/nsenter", "--target", std::to_string(korvu_->pid()),
                                     "--net", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    const testing_support::RunResult r = testing_support::Run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void ExpectRequests(const std::vector<std::pair<std::string, std::string>>& expected) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const json& r : Requests()) got.emplace_back(r["path"], r["body"]);
    EXPECT_EQ(got, expected);
  }

  std::string tz_ = "UTC";
  // The addresses the sandbox puts on its loopback interface (sandbox.sh).
  std::string loIpv6_;
  std::string httpsProxy_;  // korvu's HTTPS_PROXY; empty: none
  // How many times faster than real time korvu's clocks run.
  int clockRate_ = ClockRate();
  TempDir work_;
  json state_;
  std::unique_ptr<Subprocess> korvu_;
};

using Lines = std::vector<std::string>;

TEST_F(EndToEndTest, UnchangedAddressListsOnceThenLogsNoChange) {
  // Both records hold the address already: no update goes out. The log's
  // local time is that of TZ, here fourteen hours ahead of UTC.
  RecordById("101")["value"] = "203.0.113.7";
  RecordById("102")["value"] = "203.0.113.7";
  tz_ = "KORVU-14";
  SetEcho("203.0.113.7\n");
  std::time_t before = std::time(nullptr);
  Start();
  auto lines = WaitForLines(3);
  EXPECT_EQ(Messages(lines),
            (Lines{Refreshed("203.0.113.7", "www.example.com"),
                   Refreshed("203.0.113.7", "home.example.com"), Unchanged("203.0.113.7")}));
  ExpectRequests({{"/Record.List", ListBody("www")}, {"/Record.List", ListBody("home")}});
  EXPECT_EQ(korvu_->Stdout().rfind("welcome to our website ", 0), 0u);

  // The first cycle ran at once, and the no-change line came at the second,
  // 30 s after it by korvu's clock (which may run faster than this test's,
  // and then also counts each exchange as that much longer).
  ASSERT_EQ(lines.size(), 3u);
  auto loggedUtc = [](const std::string& line) {
    std::tm logged{};
    EXPECT_TRUE(strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &logged)) << line;
    return timegm(&logged) - 14 * 3600;
  };
  EXPECT_GE(loggedUtc(lines[0]), before);
  EXPECT_LE(loggedUtc(lines[0]), before + 60);
  EXPECT_GT(loggedUtc(lines[2]) - loggedUtc(lines[0]), 15);
  EXPECT_LT(loggedUtc(lines[2]) - loggedUtc(lines[0]), 45);
}

TEST_F(EndToEndTest, ChangedAddressIsPublishedInCanonicalForm) {
  SetEcho("203.0.113.7\n");
  Start();
  EXPECT_EQ(Messages(WaitForLines(2)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                              Refreshed("203.0.113.7", "home.example.com")}));
  // The same kind of address, spelt differently by the echo service.
  SetEcho("  198.051.100.023\r\n");
  EXPECT_EQ(Messages(WaitForLines(4)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                              Refreshed("203.0.113.7", "home.example.com"),
                                              Refreshed("198.51.100.23", "www.example.com"),
                                              Refreshed("198.51.100.23", "home.example.com")}));
  // The CNAME named www and the second A record named www stay untouched.
  ExpectRequests({{"/Record.List", ListBody("www")},
                  {"/Record.Ddns", DdnsBody("101", "www", "203.0.113.7")},
                  {"/Record.List", ListBody("home")},
                  {"/Record.Ddns", DdnsBody("102", "home", "203.0.113.7")},
                  {"/Record.List", ListBody("www")},
                  {"/Record.Ddns", DdnsBody("101", "www", "198.51.100.23")},
                  {"/Record.List", ListBody("home")},
                  {"/Record.Ddns", DdnsBody("102", "home", "198.51.100.23")}});
  json stored = json::parse(ReadFile(work_.path() + "/dnspod.json"));
  EXPECT_EQ(stored["domains"]["example.com"]["records"][1]["value"], "198.51.100.23");
  EXPECT_EQ(stored["domains"]["example.com"]["records"][3]["value"], "192.0.2.99");
  // The token travels in the form alone, never into the log.
  EXPECT_EQ(korvu_->Stderr().find("s3cr3t"), std::string::npos);
}

TEST_F(EndToEndTest, FailedEntryIsTriedAgainAtTheNextCycle) {
  state_["faults"] = json::array({{{"path", "/Record.Ddns"},
                                   {"sub_domain", "home"},
                                   {"status", {{"code", "-15"}, {"message", "locked"}}}}});
  SetEcho("203.0.113.7");
  Start();
  EXPECT_EQ(Messages(WaitForLines(2)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                              RefreshFailed("203.0.113.7", "home.example.com")}));
  state_.erase("faults");
  RecordById("101")["value"] = "203.0.113.7";
  WriteState();
  // Only home is tried again; www already holds the address.
  EXPECT_EQ(Messages(WaitForLines(3)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                              RefreshFailed("203.0.113.7", "home.example.com"),
                                              Refreshed("203.0.113.7", "home.example.com")}));
  ExpectRequests({{"/Record.List", ListBody("www")},
                  {"/Record.Ddns", DdnsBody("101", "www", "203.0.113.7")},
                  {"/Record.List", ListBody("home")},
                  {"/Record.Ddns", DdnsBody("102", "home", "203.0.113.7")},
                  {"/Record.List", ListBody("home")},
                  {"/Record.Ddns", DdnsBody("102", "home", "203.0.113.7")}});
}

TEST_F(EndToEndTest, FailedLookupLogsNothingAndLeavesNoTrace) {
  SetEcho("<html><body>203.0.113.7</body></html>");
  Start();
  // The first cycle runs at once and finds no address; the echo is mended
  // once it has asked, well before the second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (ReadFile(work_.path() + "/echo.out").find("\nREQUEST ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first cycle never asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(korvu_->Stderr(), "");
  EXPECT_TRUE(Requests().empty());
  SetEcho("203.0.113.7\n");
  EXPECT_EQ(Messages(WaitForLines(2)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                              Refreshed("203.0.113.7", "home.example.com")}));
  ExpectRequests({{"/Record.List", ListBody("www")},
                  {"/Record.Ddns", DdnsBody("101", "www", "203.0.113.7")},
                  {"/Record.List", ListBody("home")},
                  {"/Record.Ddns", DdnsBody("102", "home", "203.0.113.7")}});
}

// A proxy setting korvu cannot use, with a password in it: the lookup
// fails, and the line of the 10th failed lookup names the variable, never
// its value nor the part of it that libcurl would quote.
struct UnusableProxy {
  const char* name;
  const char* proxy;   // korvu's HTTPS_PROXY
  const char* secret;  // what no output may hold
};
void PrintTo(const UnusableProxy& c, std::ostream* os) { *os << c.name; }

class UnusableProxyTest : public EndToEndTest,
                          public ::testing::WithParamInterface<UnusableProxy> {};

TEST_P(UnusableProxyTest, NamesTheVariableAndNeverThePassword) {
  // Ten cycles of failed lookups: a faster clock where there is one (no
  // time limit is met, libcurl refuses the value before it connects).
  // Under the emulator korvu keeps real time, and four and a half minutes a
  // case would buy nothing that HttpProxyTest does not show there: the
  // transport's texts are the same code on every architecture.
  if (!testing_support::Emulator().empty()) {
    GTEST_SKIP() << "ten real-time cycles under the emulator; HttpProxyTest covers the texts";
  }
  const UnusableProxy& c = GetParam();
  httpsProxy_ = c.proxy;
  if (clockRate_ > 1) clockRate_ = 30;
  SetEcho("203.0.113.7\n");
  Start();
  const Lines lines = Messages(WaitForLines(1, std::chrono::seconds(400)));
  ASSERT_EQ(lines.size(), 1u) << korvu_->Stderr();
  EXPECT_TRUE(lines[0].starts_with("公网IP：获取失败，")) << lines[0];
  EXPECT_NE(lines[0].find("HTTPS_PROXY is not a usable proxy URL"), std::string::npos) << lines[0];
  for (const std::string& output : {korvu_->Stdout(), korvu_->Stderr()}) {
    EXPECT_EQ(output.find(c.secret), std::string::npos) << output;
  }
  EXPECT_TRUE(Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, UnusableProxyTest,
    ::testing::Values(
        UnusableProxy{"PortOutOfRange", "user:S3CRETPW@127.0.0.1:99999", "S3CRETPW"},
        UnusableProxy{"SlashInPassword", "http://user:pa/ss@127.0.0.1:3128", "user:pa"},
        UnusableProxy{"QuestionMarkInPassword", "http://user:pa?ss@127.0.0.1:3128", "user:pa"},
        UnusableProxy{"HashInPassword", "http://user:pa#ss@127.0.0.1:3128", "user:pa"}),
    [](const ::testing::TestParamInfo<UnusableProxy>& info) { return info.param.name; });

TEST_F(EndToEndTest, ProviderFaultsGiveFailureLinesAndTheDaemonGoesOn) {
  // An HTML error page for one entry, a provider that never answers in time
  // (the 10-second limit ends the exchange) for the other.
  state_["domains"]["example.org"] = {{"records", {Record("201", "home", "198.51.100.1")}}};
  state_["faults"] =
      json::array({{{"path", "/Record.List"},
                    {"domain", "example.com"},
                    {"http_status", 502},
                    {"content_type", "text/html"},
                    {"raw", "<html><body>502 Bad Gateway</body></html>"}},
                   {{"path", "/Record.List"}, {"domain", "example.org"}, {"delay", 15}}});
  work_.WriteFile("korvu.ini",
                  "[common]\nid = 123456\ntoken = s3cr3t\n"
                  "[domain<www>]\ndomain = example.com\nprefix = www\n"
                  "[domain<home>]\ndomain = example.org\nprefix = home\n");
  SetEcho("203.0.113.7\n");
  Start();
  EXPECT_EQ(Messages(WaitForLines(2)), (Lines{RefreshFailed("203.0.113.7", "www.example.com"),
                                              RefreshFailed("203.0.113.7", "home.example.org")}));
  state_.erase("faults");
  WriteState();
  EXPECT_EQ(Messages(WaitForLines(4)), (Lines{RefreshFailed("203.0.113.7", "www.example.com"),
                                              RefreshFailed("203.0.113.7", "home.example.org"),
                                              Refreshed("203.0.113.7", "www.example.com"),
                                              Refreshed("203.0.113.7", "home.example.org")}));
  EXPECT_EQ(korvu_->Wait(std::chrono::milliseconds(0)), -1) << "korvu ended";
}

TEST_F(EndToEndTest, DomainSectionNamedInGbkIsAnEntry) {
  // Saved by an editor in a Chinese locale: [domain<主页>] in GBK, bytes that
  // are not UTF-8. The section is an entry all the same.
  work_.WriteFile("korvu.ini",
                  "[common]\nid = 123456\ntoken = s3cr3t\n"
                  "[domain<\xD6\xF7\xD2\xB3>]\ndomain = example.com\nprefix = home\n");
  SetEcho("203.0.113.7\n");
  Start();
  EXPECT_EQ(Messages(WaitForLines(1)), (Lines{Refreshed("203.0.113.7", "home.example.com")}));
  json stored = json::parse(ReadFile(work_.path() + "/dnspod.json"));
  EXPECT_EQ(stored["domains"]["example.com"]["records"][2]["value"], "203.0.113.7");
}

TEST_F(EndToEndTest, RefusedLoginIsNotAskedAgainEveryCycle) {
  // The token was revoked: the provider answers "-1". Three cycles, one
  // request; both entries fail in each cycle, with the usual lines.
  state_["login_token"] = "123456,revoked";
  SetEcho("203.0.113.7\n");
  Start();
  const std::string a = "203.0.113.7";
  EXPECT_EQ(Messages(WaitForLines(6, std::chrono::seconds(80))),
            (Lines{RefreshFailed(a, "www.example.com"), RefreshFailed(a, "home.example.com"),
                   RefreshFailed(a, "www.example.com"), RefreshFailed(a, "home.example.com"),
                   RefreshFailed(a, "www.example.com"), RefreshFailed(a, "home.example.com")}));
  ExpectRequests({{"/Record.List", ListBody("www")}});
  EXPECT_EQ(korvu_->Stderr().find("s3cr3t"), std::string::npos);
}

TEST_F(EndToEndTest, SecondEchoServiceAnswersWhenTheFirstIsDown) {
  // Nothing listens on port 8443 of the echo host: the first service is
  // down, and the record is set from the second in the first cycle.
  const std::string echoHost = HostOf(korvu::kIpEchoUrl);
  work_.WriteFile("korvu.ini", "[common]\nid = 123456\ntoken = s3cr3t\nip_echo_url = https://" +
                                   echoHost + ":8443/ https://" + echoHost +
                                   "/\n[domain<home>]\ndomain = example.com\nprefix = home\n");
  SetEcho("203.0.113.7\n");
  Start();
  EXPECT_EQ(Messages(WaitForLines(1)), (Lines{Refreshed("203.0.113.7", "home.example.com")}));
  ExpectRequests({{"/Record.List", ListBody("home")},
                  {"/Record.Ddns", DdnsBody("102", "home", "203.0.113.7")}});
}

// The provider's listing answers 307 to another origin (here the echo
// service's host): following it would post the form, and the token in it,
// there. The call fails instead, and the other origin hears no POST.
TEST_F(EndToEndTest, ARedirectToAnotherOriginNeverCarriesTheToken) {
  state_["faults"] = json::array({{{"path", "/Record.List"},
                                   {"http_status", 307},
                                   {"redirect", "https://" + HostOf(korvu::kIpEchoUrl) + "/x"}}});
  SetEcho("203.0.113.7\n");
  Start();
  EXPECT_EQ(Messages(WaitForLines(2)), (Lines{RefreshFailed("203.0.113.7", "www.example.com"),
                                              RefreshFailed("203.0.113.7", "home.example.com")}));
  ExpectRequests({{"/Record.List", ListBody("www")}, {"/Record.List", ListBody("home")}});
  std::istringstream events(ReadFile(work_.path() + "/echo.out"));
  int lookups = 0;
  for (std::string line; std::getline(events, line);) {
    if (!line.starts_with("REQUEST ")) continue;
    std::string request;
    for (std::size_t i = 8; i + 1 < line.size(); i += 2) {
      request += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    EXPECT_TRUE(request.starts_with("GET / ")) << request;
    EXPECT_EQ(request.find("s3cr3t"), std::string::npos);
    ++lookups;
  }
  EXPECT_EQ(lookups, 1);
}

// A record that does not exist, with create = yes: made after two listings
// 30 s apart, once, although korvu is restarted just after, while the
// provider still leaves the new record out of its listings (for 30 s): the
// restarted korvu's second listing shows it.
TEST_F(EndToEndTest, AMissingRecordIsMadeOnceAcrossARestart) {
  // The provider hides the record for a cycle of korvu's clock, in real
  // time; the restart takes real time too, a second or two of the sandbox's
  // start, which must stay well inside that cycle: a clock at most three
  // times faster here.
  clockRate_ = std::min(clockRate_, 3);
  state_["domains"]["example.com"]["hide_new_for"] = 30.0 / clockRate_;
  work_.WriteFile("korvu.ini",
                  "[common]\nid = 123456\ntoken = s3cr3t\n"
                  "[domain<nas>]\ndomain = example.com\nprefix = NAS\ncreate = yes\n");
  SetEcho("203.0.113.7\n");
  const std::string a = "203.0.113.7";
  Start();
  EXPECT_EQ(Messages(WaitForLines(2)),
            (Lines{RefreshFailed(a, "NAS.example.com"), Created(a, "NAS.example.com")}));
  korvu_.reset();
  Start(/*fresh=*/false);
  EXPECT_EQ(Messages(WaitForLines(2)),
            (Lines{RefreshFailed(a, "NAS.example.com"), Refreshed(a, "NAS.example.com")}));
  ExpectRequests({{"/Record.List", ListBody("nas")},
                  {"/Record.List", ListBody("nas")},
                  {"/Record.Create",
                   "domain=example.com&format=json&login_token=123456%2Cs3cr3t"
                   "&record_line=%E9%BB%98%E8%AE%A4&record_type=A&sub_domain=nas&ttl=600"
                   "&value=203.0.113.7"},
                  {"/Record.List", ListBody("nas")},
                  {"/Record.List", ListBody("nas")}});
  int made = 0;
  json stored = json::parse(ReadFile(work_.path() + "/dnspod.json"));
  for (const json& record : stored["domains"]["example.com"]["records"]) {
    made += record["name"] == "nas";
  }
  EXPECT_EQ(made, 1);
}

// The requests the notification services' stand-in received.
std::vector<json> NotifyRequests(const std::string& work) {
  std::vector<json> requests;
  std::istringstream log(ReadFile(work + "/notify.log"));
  for (std::string line; std::getline(log, line);) requests.push_back(json::parse(line));
  return requests;
}

// The webhook's messages (its default body: every placeholder) as
// "<event> <type> <records> <error>".
std::vector<std::string> WebhookMessages(const std::string& work) {
  std::vector<std::string> messages;
  for (const json& r : NotifyRequests(work)) {
    if (r["service"] != "webhook") continue;
    json body = json::parse(r["body"].get<std::string>());
    EXPECT_TRUE(body["text"].get<std::string>().starts_with("korvu")) << body;
    messages.push_back(body["event"].get<std::string>() + " " + body["type"].get<std::string>() +
                       " " + body["records"].get<std::string>() + " " +
                       body["error"].get<std::string>());
  }
  return messages;
}

// One address change of each family: one message per family on each
// channel, naming every record set, and nothing more at the next cycle.
TEST_F(EndToEndTest, AnAddressChangeGivesOneMessagePerFamily) {
  state_["domains"]["example.com"]["records"].push_back(
      Record("104", "www", "2001:db8::1", "AAAA"));
  work_.WriteFile("notify.json", json{{"wecom_key", "wecom-key-e2e"}}.dump());
  work_.WriteFile("korvu.ini",
                  "[common]\nid = 123456\ntoken = s3cr3t\n"
                  "[domain<www>]\ndomain = example.com\nprefix = www\n"
                  "[domain<home>]\ndomain = example.com\nprefix = home\n"
                  "[domain<v6>]\ndomain = example.com\nprefix = www\ntype = AAAA\n"
                  "[notify<hook>]\ntype = webhook\nurl = https://" +
                      std::string(kNotifyHost) +
                      "/hook\n"
                      "[notify<bot>]\ntype = wecom\nurl = https://" +
                      kNotifyHost + "/cgi-bin/webhook/send?key=wecom-key-e2e\n");
  SetEcho("203.0.113.7\n");
  SetEcho6("2001:db8::7\n");
  Start();
  // The second cycle's no-change lines: by then every message has gone.
  EXPECT_EQ(Messages(WaitForLines(5)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                              Refreshed("203.0.113.7", "home.example.com"),
                                              Refreshed("2001:db8::7", "www.example.com"),
                                              Unchanged("203.0.113.7"), Unchanged("2001:db8::7")}));
  EXPECT_EQ(WebhookMessages(work_.path()),
            (Lines{"change A www.example.com 203.0.113.7, home.example.com 203.0.113.7 ",
                   "change AAAA www.example.com 2001:db8::7 "}));
  // The first change after the start names what the records held, which
  // only the provider's listing told.
  std::vector<std::string> old;
  for (const json& r : NotifyRequests(work_.path())) {
    if (r["service"] == "webhook") old.push_back(json::parse(r["body"].get<std::string>())["old"]);
  }
  EXPECT_EQ(old, (Lines{"198.51.100.1", "2001:db8::1"}));
  int wecom = 0;
  for (const json& r : NotifyRequests(work_.path())) {
    if (r["service"] != "wecom") continue;
    ++wecom;
    EXPECT_EQ(r["verdict"], "ok");
  }
  EXPECT_EQ(wecom, 2);
}

// An entry that fails three cycles and then succeeds: one failure message
// and one recovery message. A channel that refuses every try gives up after
// its third, two minutes on, with one line that names it by type and host:
// no key, secret or path of it appears anywhere.
TEST_F(EndToEndTest, AnIncidentGivesOneFailureAndOneRecoveryAndAFailingChannelLeaksNothing) {
  // Real time: the sender waits for a message's next try on a condition
  // variable (pthread_cond_clockwait), which libfaketime leaves to the real
  // clock while the deadline is read from the faster one; the tries would
  // then come minutes late.
  clockRate_ = 1;
  state_["faults"] = json::array({{{"path", "/Record.Ddns"},
                                   {"sub_domain", "home"},
                                   {"status", {{"code", "-15"}, {"message", "locked"}}}}});
  const std::string token = "dingtalk-token-e2e-0123";
  const std::string secret = "SECwrong-secret-e2e-0123";
  work_.WriteFile(
      "notify.json",
      json{{"dingtalk_token", token}, {"dingtalk_secret", "SECthe-right-secret-e2e"}}.dump());
  work_.WriteFile("korvu.ini",
                  "[common]\nid = 123456\ntoken = s3cr3t\n"
                  "[domain<www>]\ndomain = example.com\nprefix = www\n"
                  "[domain<home>]\ndomain = example.com\nprefix = home\n"
                  "[notify<1>]\ntype = webhook\nurl = https://" +
                      std::string(kNotifyHost) + "/hook/path-key-e2e\n" +
                      "[notify<2>]\ntype = dingtalk\nurl = https://" + kNotifyHost +
                      "/robot/send?access_token=" + token + "\nsecret = " + secret + "\n");
  SetEcho("203.0.113.7\n");
  Start();
  const std::string a = "203.0.113.7";
  EXPECT_EQ(Messages(WaitForLines(4, std::chrono::seconds(80))),
            (Lines{Refreshed(a, "www.example.com"), RefreshFailed(a, "home.example.com"),
                   RefreshFailed(a, "home.example.com"), RefreshFailed(a, "home.example.com")}));
  state_.erase("faults");
  WriteState();
  // The DingTalk message's third try comes two minutes after its first.
  const std::string gaveUp =
      "通知发送失败：dingtalk（" + std::string(kNotifyHost) + "），已尝试3次，errcode 310000";
  Lines said;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    said.clear();
    for (const std::string& line : Messages(WaitForLines(0))) {
      if (line != Unchanged(a)) said.push_back(line);
    }
    if (!said.empty() && said.back().starts_with("通知")) break;
  }
  EXPECT_EQ(said, (Lines{Refreshed(a, "www.example.com"), RefreshFailed(a, "home.example.com"),
                         RefreshFailed(a, "home.example.com"), RefreshFailed(a, "home.example.com"),
                         Refreshed(a, "home.example.com"), gaveUp}));
  // home's success is a change too, held for the 10 minutes after www's.
  EXPECT_EQ(WebhookMessages(work_.path()),
            (Lines{"change A www.example.com 203.0.113.7 ",
                   "failure A home.example.com 203.0.113.7 provider error -15",
                   "recovery A home.example.com 203.0.113.7 "}))
      << ReadFile(work_.path() + "/notify.log") << korvu_->Stderr();
  for (const std::string& output : {korvu_->Stdout(), korvu_->Stderr()}) {
    for (const std::string& hidden : {token, secret, std::string("/robot/send"),
                                      std::string("path-key-e2e"), std::string("s3cr3t")}) {
      EXPECT_EQ(output.find(hidden), std::string::npos) << hidden;
    }
  }
}

// SIGTERM while the change message waits for its next try: the schedule
// stops, the message goes out at once, one line says how many were left, and
// korvu ends with status 0. A channel that hangs is given its few seconds and
// no more: its message is counted as left.
TEST_F(EndToEndTest, AStopLetsTheWaitingMessagesOut) {
  struct Case {
    const char* name;
    json firstTry;  // the stand-in's state for the first try
    json atStop;    // and once korvu is told to stop
    std::size_t tries;
    std::string left;
  } cases[] = {
      {"refused once, then accepted", {{"webhook_status", 500}}, json::object(), 2, "0"},
      {"hanging", {{"stall", 30}}, {{"stall", 30}}, 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_.WriteFile("notify.json", c.firstTry.dump());
    work_.WriteFile("korvu.ini",
                    "[common]\nid = 123456\ntoken = s3cr3t\n"
                    "[domain<www>]\ndomain = example.com\nprefix = www\n"
                    "[notify<hook>]\ntype = webhook\nurl = https://" +
                        std::string(kNotifyHost) + "/hook\n");
    std::remove((work_.path() + "/notify.log").c_str());
    SetEcho("203.0.113.7\n");
    Start();
    ASSERT_EQ(Messages(WaitForLines(1)), (Lines{Refreshed("203.0.113.7", "www.example.com")}));
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         NotifyRequests(work_.path()).empty() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    work_.WriteFile("notify.json", c.atStop.dump());
    // korvu alone: the stand-ins share its process group.
    ASSERT_EQ(kill(korvu_->pid(), SIGTERM), 0);
    EXPECT_EQ(korvu_->Wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(Messages(WaitForLines(0)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                                "korvu 停止，未送达的通知：" + c.left + " 条"}));
    EXPECT_EQ(WebhookMessages(work_.path()),
              Lines(c.tries, "change A www.example.com 203.0.113.7 "));
    korvu_.reset();
  }
}

// The same daemon with a Tencent Cloud API key: API 3.0, each request signed.
class Api3EndToEndTest : public EndToEndTest {
 protected:
  static constexpr char kSecretId[] = "AKIDe2eExample0123456789";
  static constexpr char kSecretKey[] = "S3cretKeyOfTheE2eTest0123456789a";

  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
    api3_ = {{"secret_id", kSecretId},
             {"secret_key", kSecretKey},
             {"domains",
              {{"example.com",
                {{"records",
                  {Api3Record(100, "www", "cname.example.net.", "CNAME"),
                   Api3Record(9007199254740993, "www", "198.51.100.1"),
                   Api3Record(102, "home", "198.51.100.1")}}}}}}};
    work_.WriteFile("korvu.ini", std::string("[common]\nid =\ntoken =\nsecret_id = ") + kSecretId +
                                     "\nsecret_key = " + kSecretKey +
                                     "\n[domain<www>]\ndomain = example.com\nprefix = www\n"
                                     "[domain<home>]\ndomain = example.com\nprefix = home\n");
  }

  static json Api3Record(std::int64_t id, const std::string& name, const std::string& value,
                         const std::string& type = "A") {
    return {{"RecordId", id},
            {"Value", value},
            {"Status", "ENABLE"},
            {"Name", name},
            {"Line", "默认"},
            {"LineId", "0"},
            {"Type", type},
            {"Weight", nullptr},
            {"TTL", 600},
            {"MonitorStatus", ""},
            {"MX", 0}};
  }

  void StartApi3() {
    work_.WriteFile("api3.json", api3_.dump(2));
    Start();
  }

  json api3_;
};

TEST_F(Api3EndToEndTest, ApiKeySetsTwoRecordsAndTheKeyGoesNowhere) {
  SetEcho("203.0.113.7\n");
  StartApi3();
  EXPECT_EQ(Messages(WaitForLines(2)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                              Refreshed("203.0.113.7", "home.example.com")}));
  std::vector<std::tuple<std::string, std::string>> got;
  for (const json& r : Requests("api3.log")) {
    got.emplace_back(r["headers"]["X-TC-Action"], r["body"]);
    EXPECT_EQ(r["path"], "/");
    EXPECT_TRUE(r["fault"].is_null());
    const json& headers = r["headers"];
    EXPECT_EQ(headers["Host"], HostOf(korvu::kApi3BaseUrl));
    EXPECT_EQ(headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(headers["X-TC-Version"], "2021-03-23");
    EXPECT_EQ(headers["User-Agent"], korvu::kUserAgent);
    EXPECT_TRUE(RE2::FullMatch(headers["X-TC-Timestamp"].get<std::string>(), R"(\d{10})"));
    EXPECT_TRUE(RE2::FullMatch(
        headers["Authorization"].get<std::string>(),
        std::string("TC3-HMAC-SHA256 Credential=") + kSecretId +
            R"(/\d{4}-\d\d-\d\d/dnspod/tc3_request, SignedHeaders=content-type;host;x-tc-action, )"
            R"(Signature=[0-9a-f]{64})"));
    // Only the signature travels, never the key.
    EXPECT_EQ(r.dump().find(kSecretKey), std::string::npos);
  }
  const std::string list = R"({"Domain":"example.com","Subdomain":")";
  const std::string modify = R"({"Domain":"example.com","SubDomain":")";
  EXPECT_EQ(
      got,
      (std::vector<std::tuple<std::string, std::string>>{
          {"DescribeRecordList", list + R"(www","RecordType":"A","Limit":3000})"},
          {"ModifyDynamicDNS", modify + R"(www","RecordId":9007199254740993,"RecordLine":"默认",)"
                                        R"("RecordLineId":"0","Value":"203.0.113.7","Ttl":600})"},
          {"DescribeRecordList", list + R"(home","RecordType":"A","Limit":3000})"},
          {"ModifyDynamicDNS", modify +
                                   R"(home","RecordId":102,"RecordLine":"默认",)"
                                   R"("RecordLineId":"0","Value":"203.0.113.7","Ttl":600})"}}));
  json stored = json::parse(ReadFile(work_.path() + "/api3.json"));
  EXPECT_EQ(stored["domains"]["example.com"]["records"][1]["Value"], "203.0.113.7");
  EXPECT_EQ(stored["domains"]["example.com"]["records"][2]["Value"], "203.0.113.7");
  // The token API hears nothing, and neither the key nor its id is written.
  EXPECT_TRUE(Requests().empty());
  for (const std::string& output : {korvu_->Stdout(), korvu_->Stderr()}) {
    EXPECT_EQ(output.find(kSecretKey), std::string::npos);
    EXPECT_EQ(output.find(kSecretId), std::string::npos);
  }
}

TEST_F(Api3EndToEndTest, RefusedKeyIsNotAskedAgainEveryCycle) {
  // The key was replaced at the provider: every signature fails. Three
  // cycles, one request.
  api3_["secret_key"] = "AnotherKeyAltogether0123456789ab";
  SetEcho("203.0.113.7\n");
  StartApi3();
  const std::string a = "203.0.113.7";
  EXPECT_EQ(Messages(WaitForLines(6, std::chrono::seconds(80))),
            (Lines{RefreshFailed(a, "www.example.com"), RefreshFailed(a, "home.example.com"),
                   RefreshFailed(a, "www.example.com"), RefreshFailed(a, "home.example.com"),
                   RefreshFailed(a, "www.example.com"), RefreshFailed(a, "home.example.com")}));
  std::vector<json> requests = Requests("api3.log");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["X-TC-Action"], "DescribeRecordList");
  EXPECT_EQ(korvu_->Stderr().find(kSecretKey), std::string::npos);
}

// One name on two lines, each kept by its own entry, one of them written in
// another case and with a TTL of its own: both records set in the first
// cycle, each listing asking for its line.
TEST_F(Api3EndToEndTest, TwoLinesOfOneNameAndANameInAnotherCase) {
  json telecom = Api3Record(103, "www", "198.51.100.2");
  telecom["Line"] = "电信";
  telecom["LineId"] = "10=0";
  api3_["domains"]["example.com"]["records"] = {Api3Record(101, "www", "198.51.100.1"), telecom};
  work_.WriteFile("korvu.ini", std::string("[common]\nsecret_id = ") + kSecretId +
                                   "\nsecret_key = " + kSecretKey +
                                   "\n[domain<telecom>]\ndomain = example.com\nprefix = WWW"
                                   "\nline = 电信\n"
                                   "[domain<default>]\ndomain = example.com\nprefix = www"
                                   "\nline = 默认\nttl = 120\n");
  SetEcho("203.0.113.7\n");
  StartApi3();
  EXPECT_EQ(Messages(WaitForLines(2)), (Lines{Refreshed("203.0.113.7", "WWW.example.com"),
                                              Refreshed("203.0.113.7", "www.example.com")}));
  std::vector<std::pair<std::string, std::string>> got;
  for (const json& r : Requests("api3.log"))
    got.emplace_back(r["headers"]["X-TC-Action"], r["body"]);
  const std::string list = R"({"Domain":"example.com","Subdomain":"www","RecordType":"A",)";
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, std::string>>{
          {"DescribeRecordList", list + R"("RecordLine":"电信","Limit":3000})"},
          {"ModifyDynamicDNS", R"({"Domain":"example.com","SubDomain":"www","RecordId":103,)"
                               R"("RecordLine":"电信","RecordLineId":"10=0","Value":"203.0.113.7",)"
                               R"("Ttl":600})"},
          {"DescribeRecordList", list + R"("RecordLine":"默认","Limit":3000})"},
          {"ModifyDynamicDNS", R"({"Domain":"example.com","SubDomain":"www","RecordId":101,)"
                               R"("RecordLine":"默认","RecordLineId":"0","Value":"203.0.113.7",)"
                               R"("Ttl":120})"}}));
  json stored = json::parse(ReadFile(work_.path() + "/api3.json"));
  for (const json& record : stored["domains"]["example.com"]["records"]) {
    EXPECT_EQ(record["Value"], "203.0.113.7") << record["RecordId"];
    EXPECT_EQ(record["TTL"], record["RecordId"] == 101 ? 120 : 600);
  }
}

// An A entry and an AAAA entry of the same name: the IPv4 part, then the
// IPv6 part with the address from the IPv6 echo service (on ::1 alone), each
// with its own lines. The AAAA record is set with Record.Modify, which keeps
// its own line, TTL and (disabled) state.
TEST_F(EndToEndTest, AnAEntryAndAnAaaaEntryOfTheSameName) {
  json aaaa = Record("104", "www", "2001:db8::1", "AAAA");
  aaaa["ttl"] = "120";
  aaaa["enabled"] = "0";
  aaaa["status"] = "disable";
  state_["domains"]["example.com"]["records"].push_back(aaaa);
  work_.WriteFile("korvu.ini",
                  "[common]\nid = 123456\ntoken = s3cr3t\n"
                  "[domain<v4>]\ndomain = example.com\nprefix = www\n"
                  "[domain<v6>]\ndomain = example.com\nprefix = www\ntype = aaaa\n");
  SetEcho("203.0.113.7\n");
  SetEcho6("2001:DB8:0::7\n");
  Start();
  EXPECT_EQ(Messages(WaitForLines(4)), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                              Refreshed("2001:db8::7", "www.example.com"),
                                              Unchanged("203.0.113.7"), Unchanged("2001:db8::7")}));
  ExpectRequests({{"/Record.List", ListBody("www")},
                  {"/Record.Ddns", DdnsBody("101", "www", "203.0.113.7")},
                  {"/Record.List", ListBody("www", "AAAA")},
                  {"/Record.Modify",
                   "domain=example.com&format=json&login_token=123456%2Cs3cr3t&record_id=104"
                   "&record_line=%E9%BB%98%E8%AE%A4&record_type=AAAA&status=disable"
                   "&sub_domain=www&ttl=120&value=2001%3Adb8%3A%3A7"}});
  json stored = json::parse(ReadFile(work_.path() + "/dnspod.json"));
  EXPECT_EQ(stored["domains"]["example.com"]["records"][1]["value"], "203.0.113.7");
  const json& kept = stored["domains"]["example.com"]["records"][4];
  EXPECT_EQ(kept["value"], "2001:db8::7");
  EXPECT_EQ(kept["ttl"], "120");
  EXPECT_EQ(kept["enabled"], "0");
  EXPECT_FALSE(ReadFile(work_.path() + "/echo6.out").empty());
}

// After a restart, the interface's address that the AAAA record already
// holds is kept beside a candidate whose preferred lifetime is longer by less
// than an hour, though nothing was published in this run yet: the record is
// listed once at start, and then once more by the cycle, which finds it
// holding the address (in the provider's own spelling) and sends nothing.
TEST_F(EndToEndTest, ARestartKeepsTheInterfaceAddressTheRecordHolds) {
  state_["domains"]["example.com"]["records"].push_back(
      Record("104", "home", "2001:DB8:1:0:0:0:0:1", "AAAA"));
  work_.WriteFile("korvu.ini",
                  "[common]\nid = 123456\ntoken = s3cr3t\nipv6_interface = lo\n"
                  "[domain<v6>]\ndomain = example.com\nprefix = home\ntype = AAAA\n");
  loIpv6_ = "2001:db8:1::1,4000 2001:db8:2::1,7000";
  SetEcho("203.0.113.7\n");
  Start();
  EXPECT_EQ(Messages(WaitForLines(1)), (Lines{Refreshed("2001:db8:1::1", "home.example.com")}));
  ExpectRequests(
      {{"/Record.List", ListBody("home", "AAAA")}, {"/Record.List", ListBody("home", "AAAA")}});
  json stored = json::parse(ReadFile(work_.path() + "/dnspod.json"));
  EXPECT_EQ(stored["domains"]["example.com"]["records"][4]["value"], "2001:DB8:1:0:0:0:0:1");
}

// A file with AAAA entries alone never asks the IPv4 echo service; an IPv6
// echo answer that is no global address is no answer.
TEST_F(EndToEndTest, AnAaaaOnlyFileNeverAsksTheIpv4Echo) {
  state_["domains"]["example.com"]["records"].push_back(
      Record("104", "home", "2001:db8::7", "AAAA"));
  work_.WriteFile("korvu.ini",
                  "[common]\nid = 123456\ntoken = s3cr3t\n"
                  "[domain<v6>]\ndomain = example.com\nprefix = home\ntype = AAAA\n");
  SetEcho("203.0.113.7\n");
  SetEcho6("fd00::7\n");
  Start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (ReadFile(work_.path() + "/echo6.out").find("\nREQUEST ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first cycle never asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  SetEcho6("2001:db8::7\n");
  // The second cycle, 30 s after the first, finds the address.
  EXPECT_EQ(Messages(WaitForLines(1)), (Lines{Refreshed("2001:db8::7", "home.example.com")}));
  ExpectRequests({{"/Record.List", ListBody("home", "AAAA")}});
  EXPECT_EQ(ReadFile(work_.path() + "/echo.out").find("CONNECTION"), std::string::npos);
}

// A router's own AAAA record and three hosts behind it (ipv6_suffix), all
// from the LAN interface's address (lo stands for br-lan): one cycle sets all
// four. Then the delegated prefix changes as after a re-dial: a new address
// with a longer preferred lifetime, the old one deprecated. The next cycle
// moves every record, and the one after sends nothing. The change message
// names each record with its own address.
TEST_F(EndToEndTest, HostsBehindTheRouterFollowTheDelegatedPrefix) {
  json& records = state_["domains"]["example.com"]["records"];
  records.push_back(Record("104", "router", "2001:db8:ff::1", "AAAA"));
  records.push_back(Record("105", "nas", "2001:db8:ff:0:211:22ff:fe33:4455", "AAAA"));
  records.push_back(Record("106", "cam", "2001:db8:ff::1234", "AAAA"));
  records.push_back(Record("107", "desk", "2001:db8:ff:0:5054:ff:fe12:3456", "AAAA"));
  work_.WriteFile("notify.json", json::object().dump());
  auto entry = [](const std::string& name, const std::string& suffix) {
    return "[domain<" + name + ">]\ndomain = example.com\nprefix = " + name + "\ntype = AAAA\n" +
           (suffix.empty() ? "" : "ipv6_suffix = " + suffix + "\n");
  };
  work_.WriteFile("korvu.ini", "[common]\nid = 123456\ntoken = s3cr3t\nipv6_interface = lo\n" +
                                   entry("router", "") + entry("nas", "::211:22ff:fe33:4455") +
                                   entry("cam", "::1234") + entry("desk", "::5054:ff:fe12:3456") +
                                   "[notify<hook>]\ntype = webhook\nurl = https://" + kNotifyHost +
                                   "/hook\n");
  loIpv6_ = "2001:db8:1:2::1,4000";
  SetEcho("203.0.113.7\n");
  Start();
  const Lines first = {Refreshed("2001:db8:1:2::1", "router.example.com"),
                       Refreshed("2001:db8:1:2:211:22ff:fe33:4455", "nas.example.com"),
                       Refreshed("2001:db8:1:2::1234", "cam.example.com"),
                       Refreshed("2001:db8:1:2:5054:ff:fe12:3456", "desk.example.com")};
  ASSERT_EQ(Messages(WaitForLines(4)), first);

  // The re-dial, well before the second cycle.
  InSandbox({"ip", "-6", "address", "add", "2001:db8:9:2::1/128", "dev", "lo", "nodad",
             "preferred_lft", "7200", "valid_lft", "forever"});
  InSandbox({"ip", "-6", "address", "change", "2001:db8:1:2::1/128", "dev", "lo", "preferred_lft",
             "0", "valid_lft", "forever"});
  Lines all = first;
  for (const Lines& more :
       {Lines{Refreshed("2001:db8:9:2::1", "router.example.com"),
              Refreshed("2001:db8:9:2:211:22ff:fe33:4455", "nas.example.com"),
              Refreshed("2001:db8:9:2::1234", "cam.example.com"),
              Refreshed("2001:db8:9:2:5054:ff:fe12:3456", "desk.example.com")},
        Lines{Unchanged("2001:db8:9:2::1"), Unchanged("2001:db8:9:2:211:22ff:fe33:4455"),
              Unchanged("2001:db8:9:2::1234"), Unchanged("2001:db8:9:2:5054:ff:fe12:3456")}}) {
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_EQ(Messages(WaitForLines(all.size(), std::chrono::seconds(80))), all);

  // The router's record listed once at start, then each record listed and
  // set at each of the two cycles that had work.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"/Record.List", ListBody("router", "AAAA")}};
  for (const char* prefix : {"2001:db8:1:2:", "2001:db8:9:2:"}) {
    for (const auto& [id, sub, suffix] :
         {std::tuple{"104", "router", ":1"}, std::tuple{"105", "nas", "211:22ff:fe33:4455"},
          std::tuple{"106", "cam", ":1234"}, std::tuple{"107", "desk", "5054:ff:fe12:3456"}}) {
      expected.emplace_back("/Record.List", ListBody(sub, "AAAA"));
      expected.emplace_back("/Record.Modify", AaaaBody(id, sub, std::string(prefix) + suffix));
    }
  }
  ExpectRequests(expected);
  // The first change's message; the second waits for the end of its
  // 10-minute window.
  EXPECT_EQ(WebhookMessages(work_.path()),
            (Lines{"change AAAA router.example.com 2001:db8:1:2::1, nas.example.com "
                   "2001:db8:1:2:211:22ff:fe33:4455, cam.example.com 2001:db8:1:2::1234, "
                   "desk.example.com 2001:db8:1:2:5054:ff:fe12:3456 "}));
}

}  // namespace
