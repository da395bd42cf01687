// The fault soak: at least 1,000 update cycles in-process, overlapping as the
// schedule lets them, against local HTTPS stand-ins of the echo service and
// the provider that play every fault they know in turn, with normal replies in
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
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvu/config.h"
#include "korvu/dnspod.h"
#include "korvu/http.h"
#include "korvu/log.h"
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
// in its arenas for later, so that only memory in use is compared.
long SettledRssAnon() {
  malloc_trim(0);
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
  SoakTest()
      : ca_(testing_support::MakeTestCa(dir_.path())),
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
        "dnspod.py");
  }

  std::string statePath() const { return dir_.path() + "/dnspod.json"; }
  std::string providerLog() const { return dir_.path() + "/dnspod.log"; }
  std::string wrongNameUrl(const std::string& path) const {
    return "https://127.0.0.2:" + wrongName_.port + path;
  }

  static Json Record(const std::string& id, const std::string& name) {
    return {{"id", id},           {"ttl", "600"},     {"value", "192.0.2.1"}, {"enabled", "1"},
            {"status", "enable"}, {"updated_on", ""}, {"name", name},         {"line", "默认"},
            {"line_id", "0"},     {"type", "A"},      {"monitor_status", ""}, {"remark", ""},
            {"use_aqb", "no"},    {"mx", "0"}};
  }

  // Every fault the provider stand-in plays, one per request in turn, with two
  // normal replies between each two.
  Json ProviderFaults() const {
    std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
    return Json::array({
        {{"delay", 7}},  // the answer comes after the limit
        {{"trickle", 0.2}},
        {{"reset", true}},
        {{"http_status", 500}, {"content_type", "text/html"}, {"raw", html}},
        {{"gzip", "badcrc"}},
        {{"gzip", "junk"}},
        {{"redirect", "loop"}, {"http_status", 307}},
        {{"redirect", wrongNameUrl("/Record.List")}, {"http_status", 307}},
        {{"status", {{"code", "-15"}, {"message", "Domain is locked"}}}},
        {{"status", {{"code", "01"}, {"message", "almost"}}}},
        {{"status", {{"code", " 1"}}}},
        {{"reply", {{"status", {{"code", 1}, {"message", "a number"}}}}}},
        {{"raw", ""}},
        {{"drop", true}},
        // A provider that echoes the credential in its message.
        {{"status", {{"code", "-100"}, {"message", std::string("bad token ") + kToken}}}},
    });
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
      state = {{"login_token", kToken},
               {"domains",
                {{"example.com", {{"records", {Record("101", "www"), Record("102", "home")}}}}}}};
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
  // A second refusal right after a pause doubles it. The clock is the
  // client's, moved by `advance`.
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
      WriteState(false, Json::array({{{"status", {{"code", code}, {"message", "refused"}}}}}));
    };
    struct Episode {
      std::string code;
      minutes pause;
      bool twice;  // refused again once the first pause has passed
    };
    for (const Episode& episode : std::vector<Episode>{{"-1", minutes(5), true},
                                                       {"-8", minutes(60), false},
                                                       {"83", minutes(5), false},
                                                       {"85", minutes(5), true},
                                                       {"-2", minutes(5), false}}) {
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
    }
    ASSERT_LE(next, kEpisodeCycles + 20 * kMaxEpisodeCycles);
    WriteState(true);
  }

  std::vector<Json> ProviderRequests() const {
    std::vector<Json> requests;
    std::ifstream log(providerLog());
    for (std::string line; std::getline(log, line);) requests.push_back(Json::parse(line));
    return requests;
  }

  TempDir dir_;
  testing_support::TestCa ca_;
  StandIn echo_;
  StandIn wrongName_;
  std::unique_ptr<StandIn> provider_;
};

TEST_F(SoakTest, ThousandCyclesAgainstEveryFault) {
  const long cycles = CycleCount();
  const korvu::HttpSettings http{.caFile = ca_.caFile, .callLimit = kCallLimit};
  korvu::Config config;
  config.LoginToken = kToken;
  config.DomainList = {{"example.com", "www"}, {"example.com", "home"}};
  const std::string logPath = dir_.path() + "/korvu.log";
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(logFd, 0);
  korvu::Logger logger(logFd);
  // The clock the client's login pauses run on, moved by the test.
  std::atomic<std::chrono::steady_clock::rep> skew{0};
  korvu::DNSPod client(kToken, "https://127.0.0.1:" + provider_->port, http, [&skew] {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(skew.load());
  });
  auto advance = [&skew](std::chrono::minutes by) {
    skew += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  };
  korvu::Updater updater(
      config, [&] { return korvu::GetPublicNetworkIp(Echo(tCycle).url, http); },
      [&](const std::string& domain, const std::string& subDomain, const std::string& address) {
        return client.SetDdnsRecord(domain, subDomain, address);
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
    maxThreads = std::max(maxThreads, Threads());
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
    EXPECT_EQ(FormField(body, "login_token"), kToken);
    if (request["path"].get<std::string>().starts_with("/Record.Ddns")) {
      ++updates;
      const std::string value = FormField(body, "value");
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
  // The credential reaches the provider's form and nothing else.
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(written.find(kSecret), std::string::npos);
  EXPECT_FALSE(log.empty());
}

}  // namespace
