// The fault soak: at least 1,000 update cycles in-process, overlapping as the
// schedule lets them, against local HTTPS stand-ins of the echo service and
// the provider (the token API, and in a second run API 3.0) that play every
// fault they know in turn, with normal replies in
// between so that real updates happen. Checked along the way and at the end:
// threads come back to their count before the cycles, open descriptors stay
// within the connection pool's bound, RssAnon stays flat after warm-up, every
// value sent to the provider is canonical IPv4 text that the echo served, and
// the token never reaches the log, standard output or standard error. Halfway,
// with no cycle in flight, the provider refuses the login with each of its
// refusal codes in turn, and on a clock that the test moves nothing reaches the
// provider while the pause that follows holds.
//
// KORVU_SOAK_CYCLES=N in the environment runs N cycles instead, for a soak of
// hours; sanitizer builds run fewer by default, as they are slower.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvu/config.h"
#include "korvu/dnspod/api3.h"
#include "korvu/dnspod/dnspod.h"
#include "korvu/log.h"
#include "korvu/net/echo.h"
#include "korvu/net/http.h"
#include "korvu/updater.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace {

using Json = nlohmann::json;
using testing_support::OpenDescriptors;
using testing_support::QueryEscape;
using testing_support::Subprocess;
using testing_support::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr char kToken[] = "4242,5e3c9b1d7a0f2486";
constexpr char kSecret[] = "5e3c9b1d7a0f2486";
// The API 3.0 key of the soak against that API's stand-in.
constexpr char kSecretId[] = "AKIDs0akExample24680";
constexpr char kSecretKey[] = "s0akSecretKeyExample13579";
// Cycles that run at once, as overlapping timer ticks would.
constexpr int kCyclesInFlight = 16;
// A shorter limit than the daemon's 10 seconds, so that a hanging peer costs
// little; the faults below hang for longer than this. Sanitizer builds run
// slower and get twice as long.
constexpr auto kCallLimit = std::chrono::milliseconds(kSanitized ? 3000 : 1500);
// Cycles before the memory baseline is taken: pool, caches and allocator
// arenas have reached their working size by then.
constexpr int kWarmUpCycles = 200;
// What RssAnon may grow by from the end of warm-up to the end.
constexpr long kRssSlackKiB = 2048;
// Descriptors one HTTP handle may hold: a connection to the echo service, one
// to the provider, one more while a redirect leads elsewhere, and libcurl's
// wake-up pair. The pool keeps two idle handles; each cycle in flight holds
// one more.
constexpr long kFdsPerHandle = 5;
constexpr long kIdleHandles = 2;

long CycleCount() {
  if (const char* n = std::getenv("KORVU_SOAK_CYCLES")) return std::stol(n);
  return kSanitized ? 300 : 1000;
}

// RssAnon in KiB once the allocator has handed back the free memory it keeps
// in its arenas for later, so that only memory in use is compared. musl's
// allocator keeps none to hand back.
long SettledRssAnon() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return testing_support::ProcStatusField("RssAnon");
}

long CountEntries(const char* directory) {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}
long Threads() { return CountEntries("/proc/self/task"); }

// The thread count once it has settled at `expected`, or after 5 seconds
// whatever it is: a joined thread leaves /proc/self/task a moment after the
// join returns.
long ThreadsSettledAt(long expected) {
  for (int i = 0; i < 500 && Threads() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Threads();
}

// The thread count, given a moment to come down to `bound`: the thread joined
// just before may still be listed, while a thread that a cycle really keeps
// lasts as long as the cycle does.
long ThreadsWithin(long bound) {
  for (int i = 0; i < 100 && Threads() > bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Threads();
}

// The value of `name` in an application/x-www-form-urlencoded body.
std::string FormField(std::string_view body, std::string_view name) {
  for (std::size_t start = 0; start <= body.size();) {
    std::size_t end = std::min(body.find('&', start), body.size());
    std::string_view pair = body.substr(start, end - start);
    if (pair.starts_with(std::string(name) + "=")) {
      std::string value;
      for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '+') {
          value += ' ';
        } else if (pair[i] == '%' && i + 2 < pair.size()) {
          value += static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          value += pair[i];
        }
      }
      return value;
    }
    start = end + 1;
  }
  return "";
}

// Standard output and standard error go to files while the object lives, so
// that the test can show that nothing korvu writes there holds the token.
class CapturedOutput {
 public:
  explicit CapturedOutput(const TempDir& dir) : path_(dir.path() + "/output") {
    std::fflush(nullptr);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) throw std::runtime_error("cannot capture output");
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedOutput() { Restore(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Puts the streams back, shows what was captured and returns it.
  std::string Restore() {
    if (savedOut_ >= 0) {
      std::fflush(nullptr);
      dup2(savedOut_, 1);
      dup2(savedErr_, 2);
      close(savedOut_);
      close(savedErr_);
      savedOut_ = savedErr_ = -1;
      text_ = testing_support::ReadFile(path_);
      std::fputs(text_.c_str(), stderr);
    }
    return text_;
  }

 private:
  std::string path_;
  int savedOut_ = -1, savedErr_ = -1;
  std::string text_;
};

// A stand-in child process, ready once it has printed its port.
struct StandIn {
  StandIn(std::vector<std::string> args, const std::string& script)
      : process([&] {
          args.insert(args.begin(),
                      {testing_support::PythonPath(), testing_support::StandInPath(script)});
          return args;
        }()) {
    std::optional<std::string> ready = process.WaitForLine("READY ", std::chrono::seconds(60));
    if (!ready) throw std::runtime_error(script + " did not start: " + process.Stderr());
    port = *ready;
  }
  Subprocess process;
  std::string port;
};

// Cycles of the login-refusal episodes are numbered from here, 20 apart, so
// that each meets a good echo answer with an address of its own.
constexpr long kEpisodeCycles = 1'000'000'000;
constexpr long kMaxEpisodeCycles = 64;

// The cycle that the current thread runs, so that the echo source knows which
// of the echo service's answers this cycle meets.
thread_local long tCycle = -1;

// What the echo service answers in one cycle: a route of the stand-in, and
// the canonical address when the answer is a good one.
struct EchoPlan {
  std::string url;
  std::string served;  // empty: a fault, nothing may be published
};

class SoakTest : public ::testing::Test {
 protected:
  // Against the token API's stand-in, or with `api3` against API 3.0's.
  explicit SoakTest(bool api3 = false)
      : api3_(api3),
        ca_(testing_support::MakeTestCa(dir_.path())),
        echo_({"--host", "127.0.0.1", "--cert", ca_.certFile, "--key", ca_.keyFile}, "httpd.py"),
        // Serves the same certificate, which does not name 127.0.0.2: every
        // connection to it must fail verification before a request is sent.
        wrongName_(
            {"--host", "127.0.0.2", "--cert", ca_.certFile, "--key", ca_.keyFile, "--events"},
            "httpd.py") {
    WriteState();
    provider_ = std::make_unique<StandIn>(
        std::vector<std::string>{"--host", "127.0.0.1", "--port", "0", "--cert", ca_.certFile,
                                 "--key", ca_.keyFile, "--state", statePath(), "--log",
                                 providerLog()},
        api3_ ? "api3.py" : "dnspod.py");
  }

  std::string statePath() const { return dir_.path() + "/dnspod.json"; }
  std::string providerLog() const { return dir_.path() + "/dnspod.log"; }
  std::string wrongNameUrl(const std::string& path) const {
    return "https://127.0.0.2:" + wrongName_.port + path;
  }

  Json Record(const std::string& id, const std::string& name) const {
    if (api3_) {
      return {{"RecordId", std::stoll(id)},
              {"TTL", 600},
              {"Value", "192.0.2.1"},
              {"Status", "ENABLE"},
              {"Name", name},
              {"Line", "默认"},
              {"LineId", "0"},
              {"Type", "A"},
              {"MonitorStatus", ""},
              {"Remark", ""},
              {"Weight", nullptr},
              {"MX", 0}};
    }
    return {{"id", id},           {"ttl", "600"},     {"value", "192.0.2.1"}, {"enabled", "1"},
            {"status", "enable"}, {"updated_on", ""}, {"name", name},         {"line", "默认"},
            {"line_id", "0"},     {"type", "A"},      {"monitor_status", ""}, {"remark", ""},
            {"use_aqb", "no"},    {"mx", "0"}};
  }

  // Every fault the provider stand-in plays, one per request in turn, with two
  // normal replies between each two.
  Json ProviderFaults() const {
    std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
    Json faults = Json::array({
        {{"delay", 7}},  // the answer comes after the limit
        {{"trickle", 0.2}},
        {{"reset", true}},
        {{"http_status", 500}, {"content_type", "text/html"}, {"raw", html}},
        {{"gzip", "badcrc"}},
        {{"gzip", "junk"}},
        {{"redirect", "loop"}, {"http_status", 307}},
        {{"redirect", wrongNameUrl(api3_ ? "/" : "/Record.List")}, {"http_status", 307}},
    });
    // Replies of the API's own shape that fail the call.
    const Json own =
        api3_ ? Json::array({
                    {{"status", {{"Code", "InternalError"}, {"Message", "try later"}}}},
                    {{"status", {{"Code", "ResourceNotFound.NoDataOfRecord"}}}},
                    {{"status", {{"Code", 1}}}},
                    {{"reply", {{"Response", {{"RecordList", {{{"RecordId", "101"}}}}}}}}},
                    {{"reply", {{"Response", {{"RecordList", {{{"TTL", 600.5}}}}}}}}},
                    {{"reply", {{"Error", {{"Code", "InternalError"}}}}}},
                    // The machine's clock is off: a line, and no pause.
                    {{"status", {{"Code", "AuthFailure.SignatureExpire"}}}},
                })
              : Json::array({
                    {{"status", {{"code", "-15"}, {"message", "Domain is locked"}}}},
                    {{"status", {{"code", "01"}, {"message", "almost"}}}},
                    {{"status", {{"code", " 1"}}}},
                    {{"reply", {{"status", {{"code", 1}, {"message", "a number"}}}}}},
                });
    for (const Json& fault : own) faults.push_back(fault);
    faults.push_back({{"raw", ""}});
    faults.push_back({{"drop", true}});
    // A provider that echoes the credential in its message.
    faults.push_back(
        api3_ ? Json{{"status",
                      {{"Code", "InvalidParameter"},
                       {"Message", std::string("bad key ") + kSecretId + " " + kSecretKey}}}}
              : Json{{"status",
                      {{"code", "-100"}, {"message", std::string("bad token ") + kToken}}}});
    return faults;
  }

  // The provider's state: the two records, the rotation of faults (unless
  // `rotate` is false) and `faults`, rules that come before the rotation. The
  // records keep the values the last updates gave them.
  void WriteState(bool rotate = true, const Json& faults = Json::array()) {
    Json rotation = Json::array();
    for (const Json& fault : ProviderFaults()) {
      rotation.push_back(Json::object());
      rotation.push_back(Json::object());
      rotation.push_back(fault);
    }
    Json state;
    if (std::filesystem::exists(statePath())) {
      state = Json::parse(testing_support::ReadFile(statePath()));
    } else {
      state = {{"domains",
                {{"example.com", {{"records", {Record("101", "www"), Record("102", "home")}}}}}}};
      if (api3_) {
        state["secret_id"] = kSecretId;
        state["secret_key"] = kSecretKey;
      } else {
        state["login_token"] = kToken;
      }
    }
    state["rotation"] = rotate ? rotation : Json::array();
    state["faults"] = faults;
    std::string temp = dir_.WriteFile("dnspod.tmp", state.dump());
    std::filesystem::rename(temp, statePath());
  }

  // The echo service's answer in cycle `cycle`: good answers spelled in many
  // ways (each a new address, so that records really change), and every
  // fault. Faulty answers that carry an address carry one from 203.0.113.0/24,
  // which must never be published.
  EchoPlan Echo(long cycle) const {
    const std::string base = "https://127.0.0.1:" + echo_.port;
    const int a = 64 + static_cast<int>(cycle / 65536 % 64),
              b = static_cast<int>(cycle / 256 % 256), c = static_cast<int>(cycle % 256);
    const std::string address =
        "100." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    auto respond = [&](std::string_view body, std::string_view extra = "") {
      return base + "/respond?body=" + QueryEscape(body) + std::string(extra);
    };
    auto padded = [](int n) {
      std::string text = std::to_string(n);
      return std::string(3 - text.size(), '0') + text;
    };
    switch (cycle % 20) {
      case 0:
        return {respond(address + "\n"), address};
      case 1:
        return {base + (cycle / 20 % 2 ? "/hang?seconds=7" : "/endless-head"), ""};
      case 2:
        return {respond("  100." + padded(a) + "." + padded(b) + "." + padded(c) + "\r\n"),
                address};
      case 3:
        return {base + "/trickle?size=70&interval=0.1", ""};
      case 4:
        return {respond("::ffff:" + address), address};
      case 5:
        return {base + "/reset", ""};
      case 6:
        return {respond(address + "\xc2\xa0", "&status=404"), address};
      case 7:
        return {respond("<html><body>203.0.113.7</body></html>", "&status=500&type=text/html"), ""};
      case 8:
        return {respond(address, "&gzip=1"), address};
      case 9:
        return {respond("203.0.113.9", "&gzip=badcrc"), ""};
      case 10:
        return {base + "/redirect?to=" + QueryEscape(respond(address)), address};
      case 11:
        return {base + "/loop?x", ""};
      case 12:
        return {respond(address, "&chunked=1"), address};
      case 13:
        return {wrongNameUrl("/respond?body=203.0.113.13"), ""};
      case 14:
        return {respond("\xe3\x80\x80" + address + "\xe3\x80\x80"), address};
      case 15:
        return {respond(""), ""};
      case 16:
        return {respond("\t" + address + " "), address};
      case 17:
        return {respond("203.0.113.17", "&gzip=junk"), ""};
      case 18:
        return {respond(address), address};
      default:
        return {respond("2001:db8::7"), ""};  // IPv6: not for an A record
    }
  }

  // One cycle alone, as cycle `cycle`, and the number of requests it sent the
  // provider.
  long LoneCycle(korvu::Updater& updater, long cycle) const {
    const std::size_t before = ProviderRequests().size();
    std::thread([&updater, cycle] {
      tCycle = cycle;
      updater.UpdateDdnsRecords();
    }).join();
    return static_cast<long>(ProviderRequests().size() - before);
  }

  // The provider refuses the login with each refusal code in turn. Each
  // refusal must pause the client: the cycle that meets it sends no further
  // request, a cycle while the pause holds sends none at all, and a cycle
  // once it has passed reaches the provider again, whose "1" ends the pausing.
  // A second refusal right after a pause doubles it. Each episode ends with
  // an hour without refusal, so that the next one starts from the first
  // pause again. The clock is the client's, moved by `advance`.
  void PlayLoginRefusals(korvu::Updater& updater,
                         const std::function<void(std::chrono::minutes)>& advance) {
    using std::chrono::minutes;
    long next = kEpisodeCycles;
    auto cycle = [&] {
      long n = LoneCycle(updater, next);
      next += 20;
      return n;
    };
    auto refuse = [&](const std::string& code) {
      const Json status = api3_ ? Json{{"Code", code}, {"Message", "refused"}}
                                : Json{{"code", code}, {"message", "refused"}};
      WriteState(false, Json::array({{{"status", status}}}));
    };
    struct Episode {
      std::string code;
      minutes pause;
      bool twice;  // refused again once the first pause has passed
    };
    const std::vector<Episode> episodes =
        api3_ ? std::vector<Episode>{{"AuthFailure.SignatureFailure", minutes(5), true},
                                     {"AuthFailure.SecretIdNotFound", minutes(5), false},
                                     {"RequestLimitExceeded", minutes(5), true},
                                     {"LimitExceeded.FailedLoginLimitExceeded", minutes(60), false}}
              : std::vector<Episode>{{"-1", minutes(5), true},
                                     {"-8", minutes(60), false},
                                     {"83", minutes(5), false},
                                     {"85", minutes(5), true},
                                     {"-2", minutes(5), false}};
    for (const Episode& episode : episodes) {
      SCOPED_TRACE("refusal code " + episode.code);
      refuse(episode.code);
      // The first entry's listing is refused; the second entry sends nothing.
      EXPECT_EQ(cycle(), 1);
      minutes pause = episode.pause;
      if (episode.twice) {
        advance(pause + minutes(1));
        EXPECT_EQ(cycle(), 1);
        pause = std::min(2 * pause, minutes(60));
      }
      WriteState(false);
      advance(pause - minutes(1));
      EXPECT_EQ(cycle(), 0) << "a request reached the provider while the pause held";
      advance(minutes(2));
      // Both entries list and update: the provider answers "1" again.
      EXPECT_EQ(cycle(), 4);
      advance(minutes(60));
    }
    ASSERT_LE(next, kEpisodeCycles + 20 * kMaxEpisodeCycles);
    WriteState(true);
  }

  // The whole soak: cycles, the refusal episodes halfway, the checks.
  void Soak();

  std::vector<Json> ProviderRequests() const {
    std::vector<Json> requests;
    std::ifstream log(providerLog());
    for (std::string line; std::getline(log, line);) requests.push_back(Json::parse(line));
    return requests;
  }

  const bool api3_;
  TempDir dir_;
  testing_support::TestCa ca_;
  StandIn echo_;
  StandIn wrongName_;
  std::unique_ptr<StandIn> provider_;
};

void SoakTest::Soak() {
  const long cycles = CycleCount();
  const korvu::HttpSettings http{.caFile = ca_.caFile, .callLimit = kCallLimit};
  korvu::Config config;
  config.DomainList = {{"example.com", "www"}, {"example.com", "home"}};
  const std::string logPath = dir_.path() + "/korvu.log";
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(logFd, 0);
  korvu::Logger logger(logFd);
  // The clock the client's login pauses run on, moved by the test.
  std::atomic<std::chrono::steady_clock::rep> skew{0};
  auto now = [&skew] {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(skew.load());
  };
  const std::string baseUrl = "https://127.0.0.1:" + provider_->port;
  std::unique_ptr<korvu::Provider> client;
  if (api3_) {
    client = std::make_unique<korvu::DNSPodApi3>(
        kSecretId, kSecretKey, [&logger](std::string_view line) { logger.Log(line); }, baseUrl,
        http, now);
  } else {
    client = std::make_unique<korvu::DNSPod>(kToken, kSecret, baseUrl, http, now);
  }
  auto advance = [&skew](std::chrono::minutes by) {
    skew += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  };
  korvu::Updater updater(
      config, [&] { return korvu::GetPublicNetworkIp(Echo(tCycle).url, http); },
      [&](const korvu::DomainConfig& entry, const std::string& address,
          const korvu::SetRequest& request) {
        return client->SetDdnsRecord(entry, address, request);
      },
      logger);

  std::set<std::string> served;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    if (std::string address = Echo(cycle).served; !address.empty()) served.insert(address);
  }
  for (long k = 0; k < kMaxEpisodeCycles; ++k) served.insert(Echo(kEpisodeCycles + 20 * k).served);

  CapturedOutput output(dir_);
  const auto start = std::chrono::steady_clock::now();
  // A sanitizer's runtime starts a helper thread of its own with the first
  // thread the program makes: let it, so that the count below is the steady one.
  std::thread([] {}).join();
  const long threadsBefore = ThreadsSettledAt(Threads());
  const long fdsBefore = OpenDescriptors();
  const long fdBound = fdsBefore + (kIdleHandles + kCyclesInFlight) * kFdsPerHandle;
  long maxThreads = threadsBefore, maxFds = fdsBefore, rssAfterWarmUp = 0;

  std::deque<std::thread> inFlight;
  auto drain = [&] {
    while (!inFlight.empty()) {
      inFlight.front().join();
      inFlight.pop_front();
    }
  };
  for (long cycle = 0; cycle < cycles; ++cycle) {
    if (inFlight.size() == kCyclesInFlight) {
      inFlight.front().join();
      inFlight.pop_front();
    }
    // Each cycle in a thread of its own, as the schedule runs them.
    inFlight.emplace_back([&updater, cycle] {
      tCycle = cycle;
      updater.UpdateDdnsRecords();
    });
    maxThreads = std::max(maxThreads, ThreadsWithin(threadsBefore + kCyclesInFlight));
    maxFds = std::max(maxFds, OpenDescriptors());
    if (maxFds > fdBound) {
      ADD_FAILURE() << maxFds << " descriptors open after cycle " << cycle;
      break;
    }
    if (cycle + 1 == kWarmUpCycles) {
      drain();
      EXPECT_EQ(ThreadsSettledAt(threadsBefore), threadsBefore) << "after warm-up";
      rssAfterWarmUp = SettledRssAnon();
    }
    if (cycle + 1 == cycles / 2) {
      drain();
      PlayLoginRefusals(updater, advance);
    }
  }
  drain();
  const long rssAtEnd = SettledRssAnon();
  const long threadsAfter = ThreadsSettledAt(threadsBefore);
  const long fdsAfter = OpenDescriptors();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(logFd);
  const std::string written = output.Restore();

  const std::vector<Json> requests = ProviderRequests();
  std::set<std::string> faultsMet;
  long updates = 0;
  for (const Json& request : requests) {
    if (!request["fault"].is_null()) faultsMet.insert(request["fault"].dump());
    const std::string body = request["body"];
    std::string value;
    if (api3_) {
      // The key never travels, only signatures made with it.
      EXPECT_EQ((request["headers"].dump() + body).find(kSecretKey), std::string::npos);
      if (request["headers"].value("X-TC-Action", "") == "ModifyDynamicDNS") {
        ++updates;
        value = Json::parse(body).value("Value", "");
      }
    } else {
      EXPECT_EQ(FormField(body, "login_token"), kToken);
      if (request["path"].get<std::string>().starts_with("/Record.Ddns")) {
        ++updates;
        value = FormField(body, "value");
      }
    }
    if (!value.empty()) {
      EXPECT_TRUE(served.contains(value)) << "published " << value << " that the echo never served";
    }
  }
  const std::string log = testing_support::ReadFile(logPath);
  std::size_t successes = 0;
  for (std::size_t at = log.find("刷新成功"); at != std::string::npos;
       at = log.find("刷新成功", at + 1)) {
    ++successes;
  }

  std::cout << "soak: " << cycles << " cycles (" << kCyclesInFlight << " at once) in " << seconds
            << " s; " << requests.size() << " provider requests, " << updates
            << " of them updates, " << successes << " records set; threads " << threadsBefore
            << " before, at most " << maxThreads << ", " << threadsAfter << " after; descriptors "
            << fdsBefore << " before, at most " << maxFds << " (bound " << fdBound << "), "
            << fdsAfter << " after; RssAnon " << rssAfterWarmUp << " KiB after warm-up, "
            << rssAtEnd << " KiB at the end\n";

  EXPECT_EQ(threadsAfter, threadsBefore);
  EXPECT_LE(maxThreads, threadsBefore + kCyclesInFlight);
  EXPECT_LE(fdsAfter, fdsBefore + kIdleHandles * kFdsPerHandle);
  // Sanitizers keep freed memory in quarantine and shadow it: only the plain
  // build's memory says anything about growth. Under an emulator RssAnon also
  // holds the code it has translated, which grows as the cycles go.
  const std::string emulator = testing_support::Emulator();
  if (!emulator.empty()) {
    std::cout << "soak: RssAnon not checked: under " << emulator
              << " it holds the emulator's translated code too\n";
  }
  if (!kSanitized && emulator.empty() && cycles > kWarmUpCycles) {
    EXPECT_LE(rssAtEnd - rssAfterWarmUp, kRssSlackKiB);
  }
  // Real updates happened, and the provider played every one of its faults.
  EXPECT_GE(successes, static_cast<std::size_t>(cycles / 20));
  for (const Json& fault : ProviderFaults()) {
    EXPECT_TRUE(faultsMet.contains(fault.dump())) << "never played: " << fault.dump();
  }
  // Nothing ever got past the certificate that names another host.
  EXPECT_TRUE(wrongName_.process.Stdout().find("REQUEST ") == std::string::npos);
  // The credential reaches the provider's form (the token) or only its
  // signatures (the key), and nothing else.
  for (const char* secret : {kSecret, kSecretKey, kSecretId}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(log.empty());
}

TEST_F(SoakTest, ThousandCyclesAgainstEveryFault) { Soak(); }

// The same soak with an API key against the API 3.0 stand-in, which checks
// every signature.
class Api3SoakTest : public SoakTest {
 protected:
  Api3SoakTest() : SoakTest(/*api3=*/true) {}
};

TEST_F(Api3SoakTest, ThousandCyclesAgainstEveryFault) { Soak(); }

// The IPv6 part of the cycle against every kind of IPv6 echo answer, from a
// stand-in on ::1 alone, in overlapping cycles: only global unicast addresses
// that the echo served are ever published, the IPv4 echo is never asked (the
// file has AAAA entries alone), and threads and descriptors come back.
TEST(Ipv6SoakTest, CyclesAgainstEveryIpv6EchoAnswer) {
  const long cycles = CycleCount() / 2;
  TempDir dir;
  const testing_support::TestCa ca = testing_support::MakeTestCa(dir.path());
  StandIn echo({"--host", "::1", "--cert", ca.certFile, "--key", ca.keyFile}, "httpd.py");
  const korvu::HttpSettings http{.caFile = ca.caFile, .callLimit = kCallLimit};
  const std::string base = "https://[::1]:" + echo.port;
  auto respond = [&](std::string_view body, std::string_view extra = "") {
    return base + "/respond?body=" + QueryEscape(body) + std::string(extra);
  };
  // What cycle `cycle` meets; `served` empty: nothing may be published.
  auto plan = [&](long cycle) -> EchoPlan {
    const std::string address = "2001:db8:" + std::to_string(cycle % 9000 + 1) + "::7";
    switch (cycle % 16) {
      case 0:
        return {respond(address + "\n"), address};
      case 1:
        return {respond("2001:DB8:" + std::to_string(cycle % 9000 + 1) + ":0:0:0:0:0007\r\n"),
                address};
      case 2:
        return {respond(address, "&gzip=1"), address};
      case 3:
        return {respond(address, "&chunked=1"), address};
      case 4:
        return {base + "/redirect?to=" + QueryEscape(respond(address)), address};
      case 5:
        return {respond("fd00::7"), ""};
      case 6:
        return {respond("fe80::7"), ""};
      case 7:
        return {respond("203.0.113.7"), ""};
      case 8:
        return {respond("::ffff:203.0.113.8"), ""};
      case 9:
        return {respond("ff02::1"), ""};
      case 10:
        return {respond("::1"), ""};
      case 11:
        return {respond("<html>2001:db8:ffff::7</html>", "&status=500&type=text/html"), ""};
      case 12:
        return {base + (cycle / 16 % 2 ? "/hang?seconds=7" : "/reset"), ""};
      case 13:
        return {respond("2001:db8:ffff::13", "&gzip=junk"), ""};
      case 14:
        return {respond("2001:db8::1 2001:db8::2"), ""};
      default:
        return {base + "/trickle?size=70&interval=0.1", ""};
    }
  };
  std::set<std::string> served;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    if (std::string address = plan(cycle).served; !address.empty()) served.insert(address);
  }

  korvu::Config config;
  config.LoginToken = kToken;
  config.DomainList = {{"example.com", "www", korvu::RecordType::kAaaa},
                       {"example.org", "home", korvu::RecordType::kAaaa}};
  const std::string logPath = dir.path() + "/korvu.log";
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(logFd, 0);
  korvu::Logger logger(logFd);
  std::atomic<long> ipv4Lookups{0};
  std::mutex publishedMutex;
  std::vector<std::string> published;  // guarded by publishedMutex
  korvu::Updater updater(
      config,
      [&]() -> std::expected<std::string, korvu::Error> {
        ++ipv4Lookups;
        return std::unexpected(korvu::Error("not asked"));
      },
      [&](const std::string&) {
        return korvu::GetPublicNetworkIp(plan(tCycle).url, http, korvu::AddressFamily::kIpv6);
      },
      [&](const korvu::DomainConfig& entry, const std::string& address,
          const korvu::SetRequest&) -> std::expected<korvu::SetOutcome, korvu::Error> {
        EXPECT_EQ(entry.Type, korvu::RecordType::kAaaa);
        std::lock_guard<std::mutex> lock(publishedMutex);
        published.push_back(address);
        return korvu::SetOutcome::kUpdated;
      },
      logger);

  std::thread([] {}).join();
  const long threadsBefore = ThreadsSettledAt(Threads());
  const long fdsBefore = OpenDescriptors();
  std::deque<std::thread> inFlight;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    if (inFlight.size() == kCyclesInFlight) {
      inFlight.front().join();
      inFlight.pop_front();
    }
    inFlight.emplace_back([&updater, cycle] {
      tCycle = cycle;
      updater.UpdateDdnsRecords();
    });
  }
  while (!inFlight.empty()) {
    inFlight.front().join();
    inFlight.pop_front();
  }
  close(logFd);

  EXPECT_EQ(ipv4Lookups.load(), 0);
  EXPECT_GE(published.size(), static_cast<std::size_t>(cycles / 16));
  for (const std::string& address : published) {
    EXPECT_TRUE(served.contains(address)) << "published " << address << " never served";
  }
  EXPECT_EQ(ThreadsSettledAt(threadsBefore), threadsBefore);
  EXPECT_LE(OpenDescriptors(), fdsBefore + kIdleHandles * kFdsPerHandle);
  std::cout << "IPv6 soak: " << cycles << " cycles, " << published.size()
            << " records set, descriptors " << fdsBefore << " before, " << OpenDescriptors()
            << " after\n";
}

}  // namespace
