#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/config.h"
#include "korvu/dnspod/dnspod.h"
#include "korvu/dnspod/dnspod_testing.h"
#include "korvu/log.h"
#include "korvu/updater.h"
#include "tests/support/log_lines.h"
#include "tests/support/testing.h"

namespace korvu {
namespace dnspod_testing {
namespace {

// Refused logins: the client pauses, on a clock the tests move.

class RefusalTest : public DNSPodTest {
 protected:
  using Clock = std::chrono::steady_clock;

  // Five entries, each a record of example.com that needs the address.
  void SetUp() override {
    DNSPodTest::SetUp();
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      records_.push_back(Record(std::string("1") + name, name, "A", "198.51.100.1"));
      config_.DomainList.push_back({"example.com", name});
    }
    config_.LoginToken = kToken;
    WriteState(records_);
  }

  DNSPod ClockedClient(const std::string& token = kToken, HttpSettings http = {}) {
    if (http.caFile.empty()) http.caFile = ca_.caFile;
    return DNSPod(token, SecretOf(token), baseUrl_, http, [this] { return now_.load(); });
  }

  // Runs one update cycle of the five entries with `client` at the current
  // time and then moves the clock 30 seconds on. Returns the requests the
  // provider received and the messages logged.
  struct CycleResult {
    std::vector<Json> requests;
    std::vector<std::string> lines;
  };
  CycleResult Cycle(DNSPod& client) {
    const std::string log = dir_.path() + "/cycle.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Logger logger(fd);
    Updater updater(
        config_, [] { return std::expected<std::string, Error>("203.0.113.7"); },
        [&client](const DomainConfig& entry, const std::string& address,
                  const SetRequest& request) {
          return client.SetDdnsRecord(entry, address, request);
        },
        logger);
    updater.UpdateDdnsRecords();
    close(fd);
    now_ = now_.load() + std::chrono::seconds(30);
    return {TakeRequests(), testing_support::LogMessages(testing_support::ReadFile(log))};
  }

  std::vector<std::string> AllFailed() const {
    std::vector<std::string> lines;
    for (const DomainConfig& entry : config_.DomainList) {
      lines.push_back(
          testing_support::RefreshFailed("203.0.113.7", entry.Prefix + "." + entry.Domain));
    }
    return lines;
  }

  // Each entry's failure line, and the line that says its record does not
  // exist.
  std::vector<std::string> AllFailedAndMissing() const {
    std::vector<std::string> lines;
    for (const DomainConfig& entry : config_.DomainList) {
      const std::string record = entry.Prefix + "." + entry.Domain;
      lines.push_back(testing_support::RefreshFailed("203.0.113.7", record));
      lines.push_back(testing_support::RecordMissing(record));
    }
    return lines;
  }

  std::atomic<Clock::time_point> now_{Clock::time_point{}};
  std::vector<Json> records_;
  Config config_;
};

// An hour of cycles against a provider that refuses the login: a handful of
// requests, at least five minutes apart, and every cycle logs all five
// entries as failed, as it always did.
TEST_F(RefusalTest, RefusedLoginPausesEveryEntry) {
  struct Case {
    std::string code;
    std::vector<int> sentAtMinute;  // when a request reached the provider
  } cases[] = {
      // Wrong token: the stand-in answers "-1" itself. 5, 10, 20 minutes.
      {"-1", {0, 5, 15, 35}}, {"-8", {0}},  // logins banned: an hour at once
      {"83", {0, 5, 15, 35}}, {"85", {0, 5, 15, 35}},
      {"-2", {0, 5, 15, 35}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + c.code);
    if (c.code == "-1") {
      WriteState(records_);
    } else {
      WriteState(records_, Json::array({{{"status", {{"code", c.code}, {"message", "no"}}}}}));
    }
    now_ = Clock::time_point{};
    DNSPod client = ClockedClient(c.code == "-1" ? "520,wrong" : kToken);
    std::vector<int> sentAt;
    for (int cycle = 0; cycle < 120; ++cycle) {
      const int second = cycle * 30;
      CycleResult result = Cycle(client);
      ASSERT_EQ(result.lines, AllFailed()) << "at second " << second;
      // Once a refusal comes back, the entries after it send nothing.
      ASSERT_LE(result.requests.size(), 1u) << "at second " << second;
      for (const Json& request : result.requests) {
        EXPECT_EQ(request["path"], "/Record.List");
        ASSERT_EQ(second % 60, 0);
        sentAt.push_back(second / 60);
      }
    }
    EXPECT_EQ(sentAt, c.sentAtMinute);
  }
}

// Other failures are no refusals: the next cycle, 30 seconds on, asks again.
TEST_F(RefusalTest, OtherFailuresStartNoPause) {
  struct Case {
    std::string name;
    Json fault;
    bool noRecords = false;  // a listing that shows none of the records
  } cases[] = {
      // No records list: no proof that they are missing.
      {"code 1 without records", {{"status", {{"code", "1"}}}}},
      {"code 6", {{"status", {{"code", "6"}, {"message", "Domain id invalid"}}}}},
      {"code 7", {{"status", {{"code", "7"}}}}},
      {"code 8", {{"status", {{"code", "8"}}}}},
      {"code 10 (a domain without records)", {{"status", {{"code", "10"}}}}, true},
      {"HTML 502",
       {{"http_status", 502}, {"content_type", "text/html"}, {"raw", "<html>502</html>"}}},
      {"time-out", {{"path", "/Record.List"}, {"delay", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(records_, Json::array({c.fault}));
    DNSPod client = ClockedClient(kToken, {.callLimit = std::chrono::milliseconds(1000)});
    for (int cycle = 0; cycle < 2; ++cycle) {
      CycleResult result = Cycle(client);
      // Each cycle's updater is new, so each says once that a record is
      // missing.
      EXPECT_EQ(result.lines, c.noRecords ? AllFailedAndMissing() : AllFailed());
      EXPECT_EQ(result.requests.size(), 5u) << "cycle " << cycle;
    }
  }
}

// What a failure came to, as the notifications name it: the refusals as
// the pause reads them, and what a call stopped by the pause gives.
TEST_F(RefusalTest, FailuresSayWhatTheyCameTo) {
  struct Case {
    std::string name;
    Json fault;  // null: the wrong token
    std::string prefix;
    Failure failure;
    std::string code;
  } cases[] = {
      {"wrong token", nullptr, "a", Failure::kLoginRefused, "-1"},
      {"-8", {{"status", {{"code", "-8"}}}}, "a", Failure::kBanned, "-8"},
      {"83", {{"status", {{"code", "83"}}}}, "a", Failure::kLoginRefused, "83"},
      {"85", {{"status", {{"code", "85"}}}}, "a", Failure::kLoginRefused, "85"},
      {"-2", {{"status", {{"code", "-2"}}}}, "a", Failure::kOverRate, "-2"},
      {"6", {{"status", {{"code", "6"}}}}, "a", Failure::kProviderError, "6"},
      {"refused update",
       {{"path", "/Record.Ddns"}, {"status", {{"code", "-15"}}}},
       "a",
       Failure::kProviderError,
       "-15"},
      {"HTML 502",
       {{"http_status", 502}, {"content_type", "text/html"}, {"raw", "<html>502</html>"}},
       "a",
       Failure::kNetwork,
       ""},
      {"no such record", Json::object(), "zz", Failure::kRecordNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(records_, c.fault.is_null() ? Json::array() : Json::array({c.fault}));
    DNSPod client = ClockedClient(c.fault.is_null() ? "520,wrong" : kToken);
    std::expected<SetResult, SetError> set =
        client.SetDdnsRecord({"example.com", c.prefix}, "203.0.113.7");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().failure(), c.failure);
    EXPECT_EQ(set.error().code(), c.code);
    std::expected<SetResult, SetError> again =
        client.SetDdnsRecord({"example.com", c.prefix}, "203.0.113.7");
    ASSERT_FALSE(again);
    const bool paused = c.failure == Failure::kLoginRefused || c.failure == Failure::kBanned ||
                        c.failure == Failure::kOverRate;
    EXPECT_EQ(again.error().failure(), paused ? Failure::kPaused : c.failure);
  }
}

// A refused update pauses the client like a refused listing.
TEST_F(RefusalTest, RefusedUpdatePausesToo) {
  WriteState(records_, Json::array({{{"path", "/Record.Ddns"}, {"status", {{"code", "-1"}}}}}));
  DNSPod client = ClockedClient();
  EXPECT_EQ(Set(client, "example.com", "a", "203.0.113.7").message(), "update record error");
  EXPECT_EQ(TakeRequests().size(), 2u);
  now_ = now_.load() + std::chrono::seconds(299);
  EXPECT_TRUE(Set(client, "example.com", "b", "203.0.113.7"));
  EXPECT_TRUE(client.GetRecordList("example.com"));
  EXPECT_TRUE(TakeRequests().empty());
  now_ = now_.load() + std::chrono::seconds(1);
  EXPECT_FALSE(client.GetRecordList("example.com"));
  EXPECT_EQ(TakeRequests().size(), 1u);
}

// Once the provider takes the token again, the first cycle after the pause
// updates every entry. A refusal within the hour after that pause ran out
// doubles it even so; after an hour without one, the next pauses 5 minutes.
TEST_F(RefusalTest, AcceptedLoginEndsThePausing) {
  WriteState(records_, Json::array({{{"status", {{"code", "-1"}}}}}));
  DNSPod client = ClockedClient();
  // Refused at 0 and at 5 minutes: paused until 15.
  for (int cycle = 0; cycle < 11; ++cycle) Cycle(client);
  EXPECT_EQ(now_.load() - Clock::time_point{}, std::chrono::seconds(330));
  WriteState(records_);  // the operator fixed the account
  for (int cycle = 11; cycle < 30; ++cycle) {
    CycleResult result = Cycle(client);
    EXPECT_EQ(result.lines, AllFailed());
    EXPECT_TRUE(result.requests.empty()) << "cycle " << cycle;
  }
  CycleResult result = Cycle(client);  // 15 minutes
  EXPECT_EQ(result.requests.size(), 10u);
  std::vector<std::string> refreshed;
  for (const DomainConfig& entry : config_.DomainList) {
    refreshed.push_back(
        testing_support::Refreshed("203.0.113.7", entry.Prefix + "." + entry.Domain));
  }
  EXPECT_EQ(result.lines, refreshed);

  // Refused again half a minute later: 20 minutes, not 5.
  WriteState(records_, Json::array({{{"status", {{"code", "-1"}}}}}));
  auto pausesFor = [&](std::chrono::seconds expected) {
    const Clock::time_point refusedAt = now_.load();
    EXPECT_TRUE(client.GetRecordList("example.com"));
    EXPECT_EQ(TakeRequests().size(), 1u);
    now_ = refusedAt + expected - std::chrono::seconds(1);
    EXPECT_TRUE(client.GetRecordList("example.com"));
    EXPECT_TRUE(TakeRequests().empty());
    now_ = refusedAt + expected;
  };
  pausesFor(std::chrono::minutes(20));
  WriteState(records_);
  EXPECT_FALSE(client.GetRecordList("example.com"));  // the probe: accepted
  EXPECT_EQ(TakeRequests().size(), 1u);

  // An hour of accepted logins: the next refusal pauses 5 minutes.
  now_ = now_.load() + std::chrono::minutes(59);
  EXPECT_FALSE(client.GetRecordList("example.com"));
  WriteState(records_, Json::array({{{"status", {{"code", "-1"}}}}}));
  now_ = now_.load() + std::chrono::minutes(1);
  TakeRequests();
  pausesFor(std::chrono::minutes(5));
}

// An account that lists but refuses updates: each probe (a listing) is
// accepted and the update after it refused, so that the pause doubles as for
// a refused listing: 2 requests at 0, 5, 15 and 35 minutes, then hourly
// (where the pause used to start afresh at each update: 24 an hour).
TEST_F(RefusalTest, AnAccountThatListsButRefusesUpdatesIsHeldBack) {
  for (const char* code : {"-1", "-2"}) {
    SCOPED_TRACE(code);
    WriteState(records_, Json::array({{{"path", "/Record.Ddns"}, {"status", {{"code", code}}}}}));
    now_ = Clock::time_point{};
    DNSPod client = ClockedClient();
    std::vector<int> minutes;
    for (int cycle = 0; cycle < 3 * 120; ++cycle) {
      const int second = cycle * 30;
      CycleResult result = Cycle(client);
      ASSERT_EQ(result.lines, AllFailed()) << "at second " << second;
      minutes.insert(minutes.end(), result.requests.size(), second / 60);
    }
    EXPECT_EQ(minutes, (std::vector<int>{0, 0, 5, 5, 15, 15, 35, 35, 75, 75, 135, 135}));
  }
}

// A reply to a request sent before a refusal, arriving after it, changes
// nothing: a late "1" ends no pause, and a late refusal lengthens none.
TEST_F(RefusalTest, LateRepliesChangeNothing) {
  struct Case {
    std::string name;
    std::string lateCode;  // the late reply's code
  } cases[] = {{"late success", "1"}, {"late refusal", "-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // example.org answers after two seconds; example.com refuses at once.
    WriteState(
        records_,
        Json::array(
            {{{"path", "/Record.List"},
              {"domain", "example.org"},
              {"delay", 2},
              {"status", {{"code", c.lateCode}}}},
             {{"path", "/Record.List"}, {"domain", "example.com"}, {"status", {{"code", "-1"}}}}}));
    now_ = Clock::time_point{};
    DNSPod client = ClockedClient();
    std::thread late([&client] { (void)client.GetRecordList("example.org"); });
    WaitForRequests(1);
    EXPECT_TRUE(client.GetRecordList("example.com"));
    late.join();
    ASSERT_EQ(TakeRequests().size(), 2u);
    // Paused 5 minutes from the refusal, then doubling as ever.
    std::vector<int> minutes;
    for (int cycle = 0; cycle < 120; ++cycle) {
      const int second = cycle * 30;
      CycleResult result = Cycle(client);
      ASSERT_EQ(result.lines, AllFailed()) << "at second " << second;
      minutes.insert(minutes.end(), result.requests.size(), second / 60);
    }
    EXPECT_EQ(minutes, (std::vector<int>{5, 15, 35}));
  }
}

// When a pause runs out, overlapping calls send one probe between them; the
// others fail at once. A probe without a decodable reply leaves the pause as
// it was, and the next call probes again.
TEST_F(RefusalTest, OnePauseEndsWithOneProbe) {
  WriteState(records_, Json::array({{{"status", {{"code", "-1"}}}}}));
  DNSPod client = ClockedClient(kToken, {.callLimit = std::chrono::milliseconds(1500)});
  EXPECT_TRUE(client.GetRecordList("example.com"));
  EXPECT_EQ(TakeRequests().size(), 1u);
  now_ = now_.load() + std::chrono::minutes(5);

  struct Probe {
    std::string name;
    Json fault;    // how the provider answers the probe, after a second
    bool refusal;  // whether that doubles the pause
  } probes[] = {
      {"time-out", {{"delay", 3}}, false},
      {"HTML page",
       {{"delay", 1}, {"http_status", 502}, {"content_type", "text/html"}, {"raw", "<html/>"}},
       false},
      {"refusal", {{"delay", 1}, {"status", {{"code", "-1"}}}}, true},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    WriteState(records_, Json::array({p.fault}));
    // Every thread calls at once, while the probe is out for a second or
    // more.
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        EXPECT_TRUE(Set(client, "example.com", std::string(1, "abcde"[t % 5]), "203.0.113.7"));
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(TakeRequests().size(), 1u);
  }
  // The refused probe doubled the pause: nothing for 10 minutes.
  for (int cycle = 0; cycle < 20; ++cycle) {
    EXPECT_TRUE(Cycle(client).requests.empty()) << "cycle " << cycle;
  }
  EXPECT_EQ(Cycle(client).requests.size(), 1u);
}

// A refusal that comes between an entry's listing and its update stops the
// update.
TEST_F(RefusalTest, ARefusalBetweenListingAndUpdateStopsTheUpdate) {
  WriteState(
      records_,
      Json::array(
          {{{"path", "/Record.List"}, {"domain", "example.com"}, {"delay", 2}},
           {{"path", "/Record.List"}, {"domain", "example.org"}, {"status", {{"code", "-1"}}}}}));
  DNSPod client = ClockedClient();
  Error update;
  std::thread entry([&] { update = Set(client, "example.com", "a", "203.0.113.7"); });
  WaitForRequests(1);
  EXPECT_TRUE(client.GetRecordList("example.org"));
  entry.join();
  EXPECT_EQ(update.message(), "paused after the provider refused the login");
  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  for (const Json& request : requests) EXPECT_EQ(request["path"], "/Record.List");
  EXPECT_EQ(ReadState()["domains"]["example.com"]["records"][0]["value"], "198.51.100.1");
}

}  // namespace
}  // namespace dnspod_testing
}  // namespace korvu
