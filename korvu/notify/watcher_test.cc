#include "korvu/notify/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/log.h"
#include "korvu/updater.h"

namespace korvu {
namespace {

using Clock = std::chrono::steady_clock;
using Events = std::vector<std::string>;

// Two A entries and an AAAA entry.
const Config kConfig = [] {
  Config config;
  config.LoginToken = "1,t";
  config.DomainList = {
      {"example.com", "www"}, {"example.org", "home"}, {"example.com", "www", RecordType::kAaaa}};
  return config;
}();

// An event in one line: kind, subject, type, address (and the old one), the
// records' names, the failure, how many cycles merged, and the time of day.
std::string Describe(const NotifyEvent& e) {
  static const char* kSubjects[] = {"records", "lookup", "account"};
  std::string text =
      std::string(EventKindName(e.kind)) + " " + kSubjects[static_cast<int>(e.subject)];
  if (e.type) text += std::string(" ") + RecordTypeName(*e.type);
  if (!e.address.empty()) text += " " + e.address;
  if (!e.old.empty()) text += " (was " + e.old + ")";
  if (!e.records.empty()) {
    text += " [";
    for (std::size_t i = 0; i < e.records.size(); ++i) {
      text += (i ? "," : "") + e.records[i].first;
      if (e.records[i].second != e.address) text += "=" + e.records[i].second;
    }
    text += "]";
  }
  if (e.failure) text += ": " + e.failure->Name();
  if (e.merged > 1) text += " x" + std::to_string(e.merged);
  return text + " @" + e.time.substr(11);
}

// The real cycle (Updater) reporting to a watcher, cycle by cycle on clocks
// of the test's: each Cycle() runs one cycle and then moves both clocks 30
// seconds on, as the schedule would.
class WatcherFixture : public testing::Test {
 protected:
  explicit WatcherFixture(const Config& config) : config_(config) {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~WatcherFixture() override { close(devNull_); }

  // Runs `count` cycles; returns the events they gave.
  Events Cycles(int count = 1) {
    std::size_t before = events_.size();
    for (int i = 0; i < count; ++i) {
      updater_.UpdateDdnsRecords();
      now_ += std::chrono::seconds(30);
      wall_ += 30;
    }
    return Events(events_.begin() + static_cast<std::ptrdiff_t>(before), events_.end());
  }

  const Config& config_;
  // The provider's records; what a call for "<name> <type>" fails with.
  std::map<std::string, std::string> zone_;
  std::map<std::string, SetError> fails_;
  std::string v4_ = "203.0.113.7";  // empty: the lookup fails
  std::string v6_ = "2001:db8::5";
  Clock::time_point now_{};
  std::time_t wall_ = 1781611200;  // 2026/06/16 12:00:00 UTC
  std::vector<std::string> events_;
  std::vector<NotifyEvent> told_;  // the same events, whole
  std::string status_;

  int devNull_ = open("/dev/null", O_WRONLY);
  Logger logger_{devNull_};
  Watcher watcher_{config_,
                   [this](const NotifyEvent& e) {
                     events_.push_back(Describe(e));
                     told_.push_back(e);
                   },
                   [this](const std::string& line) { status_ = line; }, [this] { return now_; },
                   [this] { return wall_; }};
  Updater updater_{config_,
                   [this]() -> std::expected<std::string, Error> {
                     if (v4_.empty()) return std::unexpected(Error("ip not found"));
                     return v4_;
                   },
                   [this](const std::string&) -> std::expected<std::string, Error> {
                     if (v6_.empty()) return std::unexpected(Error("ip not found"));
                     return v6_;
                   },
                   [this](const DomainConfig& entry, const std::string& address,
                          const SetRequest&) -> std::expected<SetResult, SetError> {
                     const std::string key =
                         entry.Prefix + "." + entry.Domain + " " + RecordTypeName(entry.Type);
                     if (auto f = fails_.find(key); f != fails_.end()) {
                       return std::unexpected(f->second);
                     }
                     const std::string held = zone_[key];
                     if (held == address) return SetOutcome::kAlreadyHeld;
                     zone_[key] = address;
                     SetResult updated(SetOutcome::kUpdated);
                     updated.previous = held;
                     return updated;
                   },
                   logger_,
                   ScheduleClock{.now = [this] { return now_; }},
                   &watcher_};
};

class WatcherTest : public WatcherFixture {
 protected:
  WatcherTest() : WatcherFixture(kConfig) {}
};

// A line that flaps at every cycle for 25 minutes: a message at once, then
// one at the end of each 10-minute window, merging that window's changes
// and naming the latest address. Each family has its own window.
TEST_F(WatcherTest, AFlappingLineGivesAtMostOneChangeMessageInTenMinutes) {
  zone_ = {{"www.example.com A", "198.51.100.1"},
           {"home.example.org A", "198.51.100.1"},
           {"www.example.com AAAA", v6_}};
  EXPECT_EQ(Cycles(), (Events{"change records A 203.0.113.7 (was 198.51.100.1) "
                              "[www.example.com,home.example.org] @12:00:00"}));
  const std::string flaps[] = {"203.0.113.7", "198.51.100.23", "198.51.100.99"};
  Events flapping;
  for (int cycle = 1; cycle <= 50; ++cycle) {
    v4_ = flaps[cycle % 3];
    if (cycle == 5) v6_ = "2001:db8::6";
    for (const std::string& e : Cycles()) flapping.push_back(e);
  }
  EXPECT_EQ(flapping,
            (Events{"change records AAAA 2001:db8::6 (was 2001:db8::5) [www.example.com] @12:02:30",
                    "change records A 198.51.100.99 (was 203.0.113.7) [www.example.com,"
                    "home.example.org] x20 @12:10:00",
                    "change records A 198.51.100.23 (was 198.51.100.99) [www.example.com,"
                    "home.example.org] x20 @12:20:00"}));
  // The last five minutes' changes wait for their window's end.
  v4_ = "203.0.113.7";
  EXPECT_EQ(Cycles(10), (Events{"change records A 203.0.113.7 (was 198.51.100.23) "
                                "[www.example.com,home.example.org] x11 @12:30:00"}));
  // After a quiet spell the next change is told at once.
  EXPECT_EQ(Cycles(20), Events{});
  v4_ = "192.0.2.1";
  EXPECT_EQ(Cycles(), (Events{"change records A 192.0.2.1 (was 203.0.113.7) "
                              "[www.example.com,home.example.org] @12:40:30"}));
  // A record changed behind korvu's back and set back by the hourly check
  // is a change too, of that record alone, from what it held.
  zone_["www.example.com A"] = "198.51.100.1";
  EXPECT_EQ(Cycles(120), (Events{"change records A 192.0.2.1 (was 198.51.100.1) "
                                 "[www.example.com] @13:40:30"}));
}

// A stop tells what the watcher holds: the change that waits for the end of
// its family's window goes out then, not never.
TEST_F(WatcherTest, AStopTellsTheChangeItsWindowHeld) {
  zone_ = {{"www.example.com A", "198.51.100.1"},
           {"home.example.org A", "198.51.100.1"},
           {"www.example.com AAAA", v6_}};
  EXPECT_EQ(Cycles().size(), 1u);
  v4_ = "198.51.100.23";
  EXPECT_EQ(Cycles(2), Events{});  // within the window
  watcher_.Stop();
  EXPECT_EQ(events_.back(),
            "change records A 198.51.100.23 (was 203.0.113.7) "
            "[www.example.com,home.example.org] @12:01:30");
  watcher_.Stop();
  EXPECT_EQ(events_.size(), 2u);  // told once
}

// The first change after a start names the address the records held, which
// only the provider knew: the message says old and new.
TEST_F(WatcherTest, TheFirstChangeAfterAStartNamesTheOldAddress) {
  zone_ = {{"www.example.com A", "198.51.100.1"},
           {"home.example.org A", "198.51.100.1"},
           {"www.example.com AAAA", "2001:DB8:0:0:0:0:0:4"}};
  EXPECT_EQ(Cycles(), (Events{"change records A 203.0.113.7 (was 198.51.100.1) "
                              "[www.example.com,home.example.org] @12:00:00",
                              "change records AAAA 2001:db8::5 (was 2001:db8::4) "
                              "[www.example.com] @12:00:00"}));
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(TextOf({told_[0], "nas"}).body,
            "公网IP：203.0.113.7，原IP：198.51.100.1，域名记录（A）：www.example.com、"
            "home.example.org，刷新成功\n时间：2026/06/16 12:00:00");
  EXPECT_NE(TextOf({told_[1], "nas"}).body.find("原IP：2001:db8::4，"), std::string::npos);
}

// One failure message per incident, after the third failed cycle, and one
// recovery at the first success after it; shorter spells say nothing.
TEST_F(WatcherTest, OneFailureMessagePerIncidentAndOneRecovery) {
  zone_ = {{"www.example.com A", "198.51.100.1"},
           {"home.example.org A", "198.51.100.1"},
           {"www.example.com AAAA", v6_}};
  fails_ = {{"home.example.org A", SetError(Error("time-out"))}};
  EXPECT_EQ(Cycles(2), (Events{"change records A 203.0.113.7 (was 198.51.100.1) "
                               "[www.example.com] @12:00:00"}));
  fails_.clear();
  EXPECT_EQ(Cycles(), Events{});  // two failures, then success: no incident
  fails_ = {{"home.example.org A", SetError(Error("record not found"), Failure::kRecordNotFound)}};
  v4_ = "198.51.100.23";
  EXPECT_EQ(Cycles(8), (Events{"failure records A 198.51.100.23 [home.example.org]: record not "
                               "found @12:02:30"}));
  fails_.clear();
  EXPECT_EQ(Cycles(3), (Events{"recovery records A 198.51.100.23 [home.example.org] @12:05:30"}));
  // The changes held since 12:00:00 (home's success at 12:01:00 included),
  // from what the first of them replaced.
  EXPECT_EQ(Cycles(7), (Events{"change records A 198.51.100.23 (was 198.51.100.1) "
                               "[www.example.com,home.example.org] x3 @12:10:00"}));

  // The lookups of a family: its message at the tenth failure in a row (5
  // minutes, the moment of the log line), never again while it lasts.
  v6_.clear();
  EXPECT_EQ(Cycles(9), Events{});
  EXPECT_EQ(Cycles(200), (Events{"failure lookup AAAA: lookup failed @12:15:00"}));
  v6_ = "2001:db8::5";
  EXPECT_EQ(Cycles(2), (Events{"recovery lookup AAAA 2001:db8::5 @13:55:00"}));
}

// A cycle's failures, and its recoveries, are one message per family and
// cause, naming every record, as changes are.
TEST_F(WatcherTest, ACyclesFailuresAndRecoveriesAreMergedByFamilyAndCause) {
  zone_ = {{"www.example.com A", v4_}, {"home.example.org A", v4_}, {"www.example.com AAAA", v6_}};
  const SetError timeOut(Error("time-out"));
  const SetError missing(Error("record not found"), Failure::kRecordNotFound);
  fails_ = {{"www.example.com A", timeOut},
            {"home.example.org A", timeOut},
            {"www.example.com AAAA", timeOut}};
  EXPECT_EQ(Cycles(3), (Events{"failure records A 203.0.113.7 [www.example.com,home.example.org]: "
                               "network error @12:01:00",
                               "failure records AAAA 2001:db8::5 [www.example.com]: network error "
                               "@12:01:00"}));
  fails_.clear();
  EXPECT_EQ(Cycles(), (Events{"recovery records A 203.0.113.7 [www.example.com,home.example.org] "
                              "@12:01:30",
                              "recovery records AAAA 2001:db8::5 [www.example.com] @12:01:30"}));
  // Another cause is a message of its own.
  v4_ = "198.51.100.23";
  fails_ = {{"www.example.com A", timeOut}, {"home.example.org A", missing}};
  EXPECT_EQ(Cycles(3), (Events{"failure records A 198.51.100.23 [www.example.com]: network error "
                               "@12:03:00",
                               "failure records A 198.51.100.23 [home.example.org]: record not "
                               "found @12:03:00"}));
}

// The refusal that begins the account's pause is one message; the entries
// that then fail because the pause holds say nothing of their own, and the
// first call the provider accepts ends the incident.
TEST_F(WatcherTest, TheAccountsRefusalCoversEveryEntry) {
  zone_ = {{"www.example.com A", "198.51.100.1"}, {"home.example.org A", "198.51.100.1"}};
  const SetError refused(Error("login failed"), Failure::kLoginRefused, "-1");
  const SetError paused(Error("paused"), Failure::kPaused);
  fails_ = {{"www.example.com A", refused},
            {"home.example.org A", paused},
            {"www.example.com AAAA", paused}};
  EXPECT_EQ(Cycles(), (Events{"failure account: login refused @12:00:00"}));
  fails_ = {{"www.example.com A", paused},
            {"home.example.org A", paused},
            {"www.example.com AAAA", paused}};
  EXPECT_EQ(Cycles(20), Events{});
  EXPECT_EQ(status_,
            "DNSPod login refused since 12:00:00, requests paused · A 203.0.113.7 (0 records) · "
            "AAAA 2001:db8::5 (0 records) · checked 12:10:00");
  // The probe is accepted, though one record is missing: the account is
  // back, and that entry's own incident begins.
  fails_ = {{"home.example.org A", SetError(Error("record not found"), Failure::kRecordNotFound)}};
  EXPECT_EQ(Cycles(3), (Events{"recovery account @12:10:30",
                               "change records A 203.0.113.7 (was 198.51.100.1) "
                               "[www.example.com] @12:10:30",
                               "change records AAAA 2001:db8::5 [www.example.com] @12:10:30",
                               "failure records A 203.0.113.7 [home.example.org]: record not "
                               "found @12:11:30"}));
}

TEST_F(WatcherTest, TheStatusLineShowsTheStateOrWhatFails) {
  zone_ = {{"www.example.com A", v4_}, {"home.example.org A", v4_}};
  Cycles();
  EXPECT_EQ(status_, "A 203.0.113.7 (2 records) · AAAA 2001:db8::5 (1 record) · checked 12:00:00");
  fails_ = {{"home.example.org A", SetError(Error("x"), Failure::kProviderError, "InternalError")}};
  v4_ = "198.51.100.23";
  Cycles(2);
  EXPECT_EQ(status_,
            "A 198.51.100.23 (1 record) · home.example.org A failing since 12:00:30: provider "
            "error InternalError · AAAA 2001:db8::5 (1 record) · checked 12:01:00");
  v6_.clear();
  fails_.clear();
  Cycles();
  EXPECT_EQ(status_,
            "A 198.51.100.23 (2 records) · AAAA lookup failing since 12:01:30 · checked 12:01:30");
  // A day later the times carry their date.
  Cycles(2880);
  EXPECT_EQ(status_,
            "A 198.51.100.23 (2 records) · AAAA lookup failing since 06/16 12:01:30 · checked "
            "12:01:30");
}

// Two hosts behind a router (ipv6_suffix), then the router's own record.
const Config kRouterConfig = [] {
  Config config;
  config.LoginToken = "1,t";
  for (const char* prefix : {"nas", "cam", "router"}) {
    config.DomainList.push_back({"example.com", prefix, RecordType::kAaaa});
  }
  config.DomainList[0].Ipv6Suffix = ParseAddress("::211:22ff:fe33:4455");
  config.DomainList[1].Ipv6Suffix = ParseAddress("::1234");
  return config;
}();

class RouterWatcherTest : public WatcherFixture {
 protected:
  RouterWatcherTest() : WatcherFixture(kRouterConfig) {}
};

// A new prefix is one change message that names each record with its own
// address and the family's address before and after, even where a host's
// record (here the first) told the address held at start; the status line
// counts the records that hold their own address.
TEST_F(RouterWatcherTest, AChangeNamesEachRecordWithItsOwnAddress) {
  v6_ = "2001:db8:1:2::1";
  zone_ = {{"nas.example.com AAAA", "2001:db8:1:2:211:22ff:fe33:4455"},
           {"cam.example.com AAAA", "2001:db8:1:2::1234"},
           {"router.example.com AAAA", v6_}};
  EXPECT_EQ(Cycles(), Events{});
  EXPECT_EQ(status_, "AAAA 2001:db8:1:2::1 (3 records) · checked 12:00:00");
  v6_ = "2001:db8:9:2::1";
  EXPECT_EQ(Cycles(), (Events{"change records AAAA 2001:db8:9:2::1 (was 2001:db8:1:2::1) "
                              "[nas.example.com=2001:db8:9:2:211:22ff:fe33:4455,"
                              "cam.example.com=2001:db8:9:2::1234,router.example.com] @12:00:30"}));
  EXPECT_EQ(status_, "AAAA 2001:db8:9:2::1 (3 records) · checked 12:00:30");
  fails_ = {{"cam.example.com AAAA", SetError(Error("time-out"))}};
  v6_ = "2001:db8:7:2::1";
  Cycles();
  EXPECT_EQ(status_,
            "AAAA 2001:db8:7:2::1 (2 records) · cam.example.com AAAA failing since 12:01:00: "
            "network error · checked 12:01:00");
}

}  // namespace
}  // namespace korvu
