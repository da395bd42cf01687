#include "korvu/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "korvu/entry_state.h"
#include "korvu/log.h"
#include "tests/support/log_lines.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using testing_support::LogMessages;
using testing_support::ReadFile;
using testing_support::Refreshed;
using testing_support::RefreshFailed;
using testing_support::TempDir;
using testing_support::Unchanged;

// Cycles against scripted fakes, logging into a file.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : logFile_(dir_.path() + "/log"), fd_(open(logFile_.c_str(), O_WRONLY | O_CREAT, 0600)) {}
  ~UpdaterTest() override { close(fd_); }

  // Runs one cycle: the lookup answers `address` (empty: fails); each entry's
  // update answers as `fails` says. Returns the messages logged, without
  // their time stamps, and records the calls made.
  std::vector<std::string> Cycle(Updater& updater, const std::string& address,
                                 std::set<std::string> fails = {}) {
    address_ = address;
    fails_ = std::move(fails);
    calls_.clear();
    std::size_t before = ReadFile(logFile_).size();
    updater.UpdateDdnsRecords();
    return LogMessages(ReadFile(logFile_).substr(before));
  }

  Updater MakeUpdater(const Config& config) {
    return Updater(
        config,
        [this]() -> std::expected<std::string, Error> {
          if (address_.empty()) return std::unexpected(Error("ip not found"));
          return address_;
        },
        [this](const DomainConfig& entry, const std::string& address,
               const SetRequest&) -> std::expected<SetOutcome, Error> {
          calls_.push_back(entry.Prefix + "." + entry.Domain + "=" + address);
          if (fails_.count(entry.Prefix)) return std::unexpected(Error("update record error"));
          return SetOutcome::kUpdated;
        },
        logger_);
  }

  // Both families: the IPv4 lookup answers address_, the IPv6 one address6_
  // (empty: fails, with an error naming the family); each counts its calls,
  // and the IPv6 one notes the kept address it was given.
  Updater MakeDualUpdater(const Config& config) {
    return Updater(
        config,
        [this]() -> std::expected<std::string, Error> {
          ++lookups4_;
          if (address_.empty()) return std::unexpected(Error("v4: ip not found"));
          return address_;
        },
        [this](const std::string& kept) -> std::expected<std::string, Error> {
          ++lookups6_;
          kept6_.push_back(kept);
          if (address6_.empty()) return std::unexpected(Error("v6: ip not found"));
          return address6_;
        },
        [this](const DomainConfig& entry, const std::string& address,
               const SetRequest&) -> std::expected<SetOutcome, Error> {
          calls_.push_back(std::string(RecordTypeName(entry.Type)) + " " + entry.Prefix + "." +
                           entry.Domain + "=" + address);
          if (fails_.count(address)) return std::unexpected(Error("update record error"));
          return SetOutcome::kUpdated;
        },
        logger_);
  }
  std::vector<std::string> Cycle2(Updater& updater, const std::string& v4, const std::string& v6,
                                  std::set<std::string> failingAddresses = {}) {
    address6_ = v6;
    return Cycle(updater, v4, std::move(failingAddresses));
  }

  TempDir dir_;
  std::string logFile_;
  int fd_;
  Logger logger_{fd_};
  std::string address_;
  std::string address6_;
  int lookups4_ = 0;
  int lookups6_ = 0;
  std::vector<std::string> kept6_;
  std::set<std::string> fails_;
  std::vector<std::string> calls_;
};

const Config kTwoEntries{"1,t", {{"example.com", "www"}, {"example.org", "home"}}};

using Lines = std::vector<std::string>;

TEST_F(UpdaterTest, UnchangedAddressLogsOnlyTheNoChangeLine) {
  Updater updater = MakeUpdater(kTwoEntries);
  EXPECT_EQ(updater.LastPublicNetworkIp(), "");
  EXPECT_EQ(Cycle(updater, "203.0.113.7"), (Lines{Refreshed("203.0.113.7", "www.example.com"),
                                                  Refreshed("203.0.113.7", "home.example.org")}));
  EXPECT_EQ(calls_, (Lines{"www.example.com=203.0.113.7", "home.example.org=203.0.113.7"}));
  EXPECT_EQ(updater.LastPublicNetworkIp(), "203.0.113.7");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Cycle(updater, "203.0.113.7"), (Lines{Unchanged("203.0.113.7")}));
    EXPECT_TRUE(calls_.empty());
  }
  // A new address goes to every entry again.
  EXPECT_EQ(Cycle(updater, "2001:db8::1"), (Lines{Refreshed("2001:db8::1", "www.example.com"),
                                                  Refreshed("2001:db8::1", "home.example.org")}));
  EXPECT_EQ(updater.LastPublicNetworkIp(), "2001:db8::1");
}

TEST_F(UpdaterTest, FailedLookupLogsNothingAndChangesNothing) {
  Updater updater = MakeUpdater(kTwoEntries);
  EXPECT_EQ(Cycle(updater, ""), Lines{});
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Cycle(updater, "203.0.113.7").size(), 2u);
  EXPECT_EQ(Cycle(updater, ""), Lines{});
  EXPECT_EQ(Cycle(updater, "203.0.113.7"), (Lines{Unchanged("203.0.113.7")}));
}

// Lookups that fail for good: silent for 9 cycles, one line at the 10th (5
// minutes), the next an hour of cycles later; an address found ends the run.
TEST_F(UpdaterTest, LookupsFailingInARowAreReportedAfterTenThenHourly) {
  int lookups = 0;
  Updater updater(
      kTwoEntries,
      [&]() -> std::expected<std::string, Error> {
        ++lookups;
        if (!address_.empty()) return address_;
        return std::unexpected(
            Error("https://echo" + std::to_string(lookups) + ".example/: ip not found"));
      },
      [](const DomainConfig&, const std::string&,
         const SetRequest&) -> std::expected<SetOutcome, Error> { return SetOutcome::kUpdated; },
      logger_);
  auto run = [&](int cycles) {
    std::vector<std::pair<int, std::string>> said;
    for (int i = 1; i <= cycles; ++i) {
      for (const std::string& line : Cycle(updater, "")) said.emplace_back(i, line);
    }
    return said;
  };
  const std::string failed = "公网IP：获取失败，https://echo";
  using Said = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(run(9), Said{});
  EXPECT_EQ(run(1), (Said{{1, failed + "10.example/: ip not found"}}));
  EXPECT_EQ(run(119), Said{});
  EXPECT_EQ(run(1), (Said{{1, failed + "130.example/: ip not found"}}));
  EXPECT_EQ(run(120), (Said{{120, failed + "250.example/: ip not found"}}));
  // An address in between ends the run: counting starts afresh.
  EXPECT_EQ(Cycle(updater, "203.0.113.7").size(), 2u);
  EXPECT_EQ(run(9), Said{});
  EXPECT_EQ(run(1), (Said{{1, failed + "261.example/: ip not found"}}));
}

TEST_F(UpdaterTest, FailedEntryIsTriedAgainNextCycle) {
  Updater updater = MakeUpdater(kTwoEntries);
  const std::string a = "203.0.113.7";
  EXPECT_EQ(Cycle(updater, a, {"home"}),
            (Lines{Refreshed(a, "www.example.com"), RefreshFailed(a, "home.example.org")}));
  EXPECT_EQ(updater.LastPublicNetworkIp(), a);
  // Only the entry that failed is tried again, until it succeeds.
  EXPECT_EQ(Cycle(updater, a, {"home"}), (Lines{RefreshFailed(a, "home.example.org")}));
  EXPECT_EQ(calls_, (Lines{"home.example.org=" + a}));
  EXPECT_EQ(Cycle(updater, a), (Lines{Refreshed(a, "home.example.org")}));
  EXPECT_EQ(Cycle(updater, a), (Lines{Unchanged(a)}));
}

TEST_F(UpdaterTest, FirstFailingSecondSucceeding) {
  Updater updater = MakeUpdater(kTwoEntries);
  const std::string a = "203.0.113.7";
  EXPECT_EQ(Cycle(updater, a, {"www"}),
            (Lines{RefreshFailed(a, "www.example.com"), Refreshed(a, "home.example.org")}));
  EXPECT_EQ(updater.LastPublicNetworkIp(), a);
  EXPECT_EQ(Cycle(updater, a), (Lines{Refreshed(a, "www.example.com")}));
  EXPECT_EQ(Cycle(updater, a), (Lines{Unchanged(a)}));
}

TEST_F(UpdaterTest, AllFailingKeepsLastAddressAndTriesAllAgain) {
  Updater updater = MakeUpdater(kTwoEntries);
  const std::string a = "203.0.113.7", b = "198.51.100.1";
  Cycle(updater, a);
  EXPECT_EQ(Cycle(updater, b, {"www", "home"}),
            (Lines{RefreshFailed(b, "www.example.com"), RefreshFailed(b, "home.example.org")}));
  EXPECT_EQ(updater.LastPublicNetworkIp(), a);
  EXPECT_EQ(Cycle(updater, b, {"www", "home"}).size(), 2u);
  EXPECT_EQ(calls_.size(), 2u);
  // Back to the address the records still hold: nothing to do.
  EXPECT_EQ(Cycle(updater, a), (Lines{Unchanged(a)}));
}

TEST_F(UpdaterTest, IdenticalEntriesAreTwoEntries) {
  Config config{"1,t", {{"example.com", "www"}, {"example.com", "www"}}};
  Updater updater = MakeUpdater(config);
  EXPECT_EQ(Cycle(updater, "203.0.113.7").size(), 2u);
  EXPECT_EQ(calls_.size(), 2u);
}

// The records at a provider, as SetDdnsRecord sees them: every call lists
// the entry's record (counted) and changes it only when it differs.
// Thread-safe: cycles run on threads of their own.
class FakeZone {
 public:
  std::expected<SetOutcome, Error> Set(const DomainConfig& entry, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = entry.Prefix + "." + entry.Domain;
    ++listings_[name];
    if (failing_) return std::unexpected(Error("update record error"));
    if (records_[name] == address) return SetOutcome::kAlreadyHeld;
    records_[name] = address;
    return SetOutcome::kUpdated;
  }
  // A change that korvu did not make: by hand in the console, a backup.
  void Edit(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[name] = value;
  }
  void SetFailing(bool failing) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = failing;
  }
  std::string Record(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[name];
  }
  // Listings per record since the last call.
  std::map<std::string, int> TakeListings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(listings_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> records_;
  std::map<std::string, int> listings_;
  bool failing_ = false;
};

// Records that heal themselves, on the schedule itself with a clock of the
// test's: 121 cycles 30 seconds apart (cycle 0 at the start, cycle 120 an
// hour later), each run to its end before the clock moves on. A record edited
// behind korvu's back at cycle 50 is repaired at cycle 120, the first cycle
// an hour after the listing at cycle 0, with exactly one listing per entry
// in between; the entry that still holds the address says nothing.
TEST_F(UpdaterTest, AChangedRecordIsSetBackAtTheFirstCycleAnHourAfterItsListing) {
  using Clock = std::chrono::steady_clock;
  const std::string a = "203.0.113.7";
  FakeZone zone;
  std::mutex mutex;  // guards the members below, which cycles and clock share
  std::condition_variable cycleEnded;
  Clock::time_point now{};
  int sleeps = 0;
  int finished = 0;
  std::map<int, std::vector<std::string>> lines;       // by cycle, not "no change"
  std::map<int, std::map<std::string, int>> listings;  // by cycle
  int unchangedCycles = 0;
  const ScheduleClock clock{.now =
                                [&] {
                                  std::lock_guard<std::mutex> lock(mutex);
                                  return now;
                                },
                            .sleepUntil =
                                [&](Clock::time_point until) {
                                  std::unique_lock<std::mutex> lock(mutex);
                                  cycleEnded.wait(lock, [&] { return finished == sleeps + 1; });
                                  ++sleeps;
                                  if (sleeps == 50) zone.Edit("www.example.com", "198.51.100.99");
                                  now = until;
                                  return true;
                                }};
  Updater updater(
      kTwoEntries, [&]() -> std::expected<std::string, Error> { return a; },
      [&](const DomainConfig& entry, const std::string& address, const SetRequest&) {
        return zone.Set(entry, address);
      },
      logger_, clock);
  std::size_t logged = 0;
  RunSchedule(
      [&] {
        updater.UpdateDdnsRecords();
        std::string log = ReadFile(logFile_);
        std::lock_guard<std::mutex> lock(mutex);
        const int cycle = finished;
        for (const std::string& line : LogMessages(log.substr(logged))) {
          if (line == Unchanged(a)) {
            ++unchangedCycles;
          } else {
            lines[cycle].push_back(line);
          }
        }
        logged = log.size();
        if (auto l = zone.TakeListings(); !l.empty()) listings[cycle] = l;
        ++finished;
        cycleEnded.notify_all();
      },
      std::chrono::seconds(30), 120, clock);
  {
    std::unique_lock<std::mutex> lock(mutex);
    cycleEnded.wait(lock, [&] { return finished == 121; });
  }
  using Listings = std::map<std::string, int>;
  EXPECT_EQ(lines, (std::map<int, std::vector<std::string>>{
                       {0, {Refreshed(a, "www.example.com"), Refreshed(a, "home.example.org")}},
                       {120, {Refreshed(a, "www.example.com")}}}));
  EXPECT_EQ(listings,
            (std::map<int, Listings>{{0, {{"www.example.com", 1}, {"home.example.org", 1}}},
                                     {120, {{"www.example.com", 1}, {"home.example.org", 1}}}}));
  EXPECT_EQ(unchangedCycles, 119);
  EXPECT_EQ(zone.Record("www.example.com"), a);
}

// The re-check on the updater's clock, cycle by cycle: a record that still
// holds the address logs the no-change line, a failed re-check the failure
// line and is tried again at the next cycle, and any listing (an address
// change included) starts the hour afresh.
TEST_F(UpdaterTest, ReCheckedRecordsLogAsIfNotListedAndFailuresAreTriedAgain) {
  using Clock = std::chrono::steady_clock;
  const std::string a = "203.0.113.7", b = "198.51.100.1";
  FakeZone zone;
  Clock::time_point now{};
  Updater updater(
      kTwoEntries,
      [this]() -> std::expected<std::string, Error> {
        if (address_.empty()) return std::unexpected(Error("ip not found"));
        return address_;
      },
      [&](const DomainConfig& entry, const std::string& address, const SetRequest&) {
        return zone.Set(entry, address);
      },
      logger_, ScheduleClock{.now = [&] { return now; }});
  using Listings = std::map<std::string, int>;
  const Listings both{{"www.example.com", 1}, {"home.example.org", 1}};
  auto at = [&](std::chrono::seconds t) {
    now = Clock::time_point{} + t;
    return std::chrono::seconds(t);
  };
  using std::chrono::seconds;

  at(seconds(0));
  EXPECT_EQ(Cycle(updater, a).size(), 2u);
  EXPECT_EQ(zone.TakeListings(), both);
  at(seconds(3599));
  EXPECT_EQ(Cycle(updater, a), (Lines{Unchanged(a)}));
  EXPECT_EQ(zone.TakeListings(), Listings{});
  // An hour on, both records still hold the address: listed, nothing sent,
  // the no-change line.
  at(seconds(3600));
  EXPECT_EQ(Cycle(updater, a), (Lines{Unchanged(a)}));
  EXPECT_EQ(zone.TakeListings(), both);
  // A failed lookup at the hour lists nothing; the next lookup that finds
  // the address does.
  at(seconds(7200));
  EXPECT_EQ(Cycle(updater, ""), Lines{});
  EXPECT_EQ(zone.TakeListings(), Listings{});
  // The provider fails the re-check: the failure lines, and again at the
  // next cycle until it answers.
  zone.SetFailing(true);
  at(seconds(7230));
  EXPECT_EQ(Cycle(updater, a),
            (Lines{RefreshFailed(a, "www.example.com"), RefreshFailed(a, "home.example.org")}));
  EXPECT_EQ(zone.TakeListings(), both);
  at(seconds(7260));
  EXPECT_EQ(Cycle(updater, a).size(), 2u);
  zone.SetFailing(false);
  zone.Edit("home.example.org", b);
  at(seconds(7290));
  EXPECT_EQ(Cycle(updater, a), (Lines{Refreshed(a, "home.example.org")}));
  EXPECT_EQ(zone.TakeListings(), (Listings{{"www.example.com", 2}, {"home.example.org", 2}}));
  at(seconds(7320));
  EXPECT_EQ(Cycle(updater, a), (Lines{Unchanged(a)}));
  EXPECT_EQ(zone.TakeListings(), Listings{});
  // An address change lists both and starts the hour afresh.
  at(seconds(9000));
  EXPECT_EQ(Cycle(updater, b).size(), 2u);
  zone.TakeListings();
  at(seconds(7290 + 3600));
  EXPECT_EQ(Cycle(updater, b), (Lines{Unchanged(b)}));
  EXPECT_EQ(zone.TakeListings(), Listings{});
  at(seconds(9000 + 3600));
  EXPECT_EQ(Cycle(updater, b), (Lines{Unchanged(b)}));
  EXPECT_EQ(zone.TakeListings(), both);
}

// The records at a provider as a client sees them, for the rules of making
// a record and of a refused TTL: each call is noted with what the cycle asked.
// Single-threaded: the tests below run one cycle at a time.
class FakeRecords {
 public:
  struct Record {
    std::string value;
    int ttl = 600;
    bool listed = true;  // a record just made may not be listed yet
    std::string id;
  };
  struct Call {
    std::string address;
    SetRequest request;
  };

  std::expected<SetResult, SetError> Set(const DomainConfig& entry, const std::string& address,
                                         const SetRequest& request) {
    calls.push_back({address, request});
    if (!failWith.empty()) return std::unexpected(Error(failWith));
    const int ttl = request.setTtl ? entry.Ttl : 0;
    auto it = records.find(entry.Prefix);
    const bool found =
        it != records.end() && (it->second.listed || it->second.id == request.createdId);
    if (!found) {
      if (!request.create) return std::unexpected(Error("record not found"));
      ++creates;
      if (!createFailsWith.empty()) {
        return std::unexpected(SetError(Error(createFailsWith), createFailure, createCode));
      }
      if (ttl && ttl < minTtl) return std::unexpected(Error("ttl refused"));
      const std::string id = std::to_string(100 + creates);
      records[entry.Prefix] = {address, ttl ? ttl : 600, listNew, id};
      return SetResult(SetOutcome::kCreated, id);
    }
    Record& record = it->second;
    if (record.value == address && (!ttl || record.ttl == ttl)) return SetOutcome::kAlreadyHeld;
    if (ttl && ttl < minTtl) return std::unexpected(Error("ttl refused"));
    record.value = address;
    if (ttl) record.ttl = ttl;
    return SetOutcome::kUpdated;
  }

  std::map<std::string, Record> records;  // by prefix
  std::vector<Call> calls;
  int creates = 0;                            // creates sent
  int minTtl = 1;                             // the least TTL the plan allows
  bool listNew = true;                        // a record made is listed at once
  std::string failWith;                       // every call fails so, before anything is sent
  std::string createFailsWith;                // a create is sent and fails so
  Failure createFailure = Failure::kNetwork;  // ... meaning this
  std::string createCode;                     // ... with this code
};

// Cycles of one family on a clock the test sets, against FakeRecords.
class KeepingTest : public UpdaterTest {
 protected:
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<Updater> Start(const DomainConfig& entry) {
    config_ = Config{"1,t", {entry}};
    return std::make_unique<Updater>(
        config_, [] { return std::expected<std::string, Error>("203.0.113.7"); },
        [this](const DomainConfig& e, const std::string& address, const SetRequest& request) {
          return zone_.Set(e, address, request);
        },
        logger_, ScheduleClock{.now = [this] { return now_; }});
  }
  // One cycle at `second` after the start; the messages it logged.
  std::vector<std::string> At(Updater& updater, double second) {
    now_ = Clock::time_point{} +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(second));
    return Cycle(updater, "203.0.113.7");
  }
  // The calls since the last look, as "create" or "list" (and "-ttl" when
  // the entry's TTL was not to be sent).
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    for (const FakeRecords::Call& call : zone_.calls) {
      calls.push_back(std::string(call.request.create ? "create" : "list") +
                      (call.request.setTtl ? "" : "-ttl"));
    }
    zone_.calls.clear();
    return calls;
  }

  Config config_;
  FakeRecords zone_;
  Clock::time_point now_{};
  const std::string a_ = "203.0.113.7";
};

DomainConfig Keep(const std::string& prefix, int ttl = 0, bool create = false) {
  DomainConfig entry{"example.com", prefix};
  entry.Ttl = ttl;
  entry.Create = create;
  return entry;
}

// A record is made only once two listings by this process, 30 seconds
// apart, have shown none; then never again while korvu runs, whatever
// becomes of it.
TEST_F(KeepingTest, TwoListingsThirtySecondsApartBeforeACreate) {
  auto updater = Start(Keep("nas", 0, true));
  const std::string nas = "nas.example.com";
  EXPECT_EQ(At(*updater, 0), Lines{RefreshFailed(a_, nas)});
  EXPECT_EQ(At(*updater, 29.999), Lines{RefreshFailed(a_, nas)});
  EXPECT_EQ(TakeCalls(), (Lines{"list", "list"}));
  EXPECT_EQ(At(*updater, 30), Lines{testing_support::Created(a_, nas)});
  EXPECT_EQ(TakeCalls(), Lines{"create"});
  EXPECT_EQ(At(*updater, 60), Lines{Unchanged(a_)});
  EXPECT_TRUE(TakeCalls().empty());

  // Deleted by hand: found missing at the hourly check, and not made again.
  zone_.records.clear();
  for (double second : {3630.0, 3660.0, 3690.0}) {
    EXPECT_EQ(At(*updater, second), Lines{RefreshFailed(a_, nas)}) << second;
  }
  EXPECT_EQ(TakeCalls(), (Lines{"list", "list", "list"}));
  EXPECT_EQ(zone_.creates, 1);
}

// Cycles timed by the schedule's ticks: a first cycle whose thread began
// late still leaves the second, one period on, its create; timed by the
// clock alone, the second listing would come 29.6 s after the first.
TEST_F(KeepingTest, ACycleIsTimedByItsTick) {
  using std::chrono::milliseconds;
  for (bool ticked : {true, false}) {
    SCOPED_TRACE(ticked ? "ticks" : "the clock alone");
    zone_.records.clear();
    auto updater = Start(Keep("nas", 0, true));
    auto cycle = [&](int tickSecond, milliseconds late) {
      const Clock::time_point tick = Clock::time_point{} + std::chrono::seconds(tickSecond);
      now_ = tick + late;
      ticked ? updater->UpdateDdnsRecords(tick) : updater->UpdateDdnsRecords();
    };
    cycle(0, milliseconds(500));
    cycle(30, milliseconds(100));
    EXPECT_EQ(TakeCalls(), (Lines{"list", ticked ? "create" : "list"}));
  }
}

// A restart within the 30 seconds in which the provider leaves the record
// just made out of listings: the new process's second listing shows it.
TEST_F(KeepingTest, ARecordMadeJustBeforeARestartIsNotMadeAgain) {
  zone_.listNew = false;
  {
    auto first = Start(Keep("nas", 0, true));
    At(*first, 0);
    EXPECT_EQ(At(*first, 30), Lines{testing_support::Created(a_, "nas.example.com")});
  }
  auto second = Start(Keep("nas", 0, true));
  EXPECT_EQ(At(*second, 40), Lines{RefreshFailed(a_, "nas.example.com")});
  zone_.records["nas"].listed = true;  // 30 seconds after it was made
  EXPECT_EQ(At(*second, 70), Lines{Refreshed(a_, "nas.example.com")});
  EXPECT_EQ(At(*second, 100), Lines{Unchanged(a_)});
  EXPECT_EQ(TakeCalls(), (Lines{"list", "create", "list", "create"}));
  EXPECT_EQ(zone_.creates, 1);
}

// A create that was sent and failed is never sent again; one that never
// went out (its listing failed) is sent at the next cycle.
TEST_F(KeepingTest, OnlyACreateThatWentOutCounts) {
  auto updater = Start(Keep("nas", 0, true));
  At(*updater, 0);
  zone_.failWith = "time-out";
  At(*updater, 30);
  zone_.failWith = "";
  zone_.createFailsWith = "create record error";
  EXPECT_EQ(At(*updater, 60), Lines{RefreshFailed(a_, "nas.example.com")});
  zone_.createFailsWith = "";
  for (double second : {90.0, 120.0, 3600.0}) At(*updater, second);
  EXPECT_EQ(TakeCalls(), (Lines{"list", "create", "create", "list", "list", "list"}));
  EXPECT_EQ(zone_.creates, 1);
  EXPECT_TRUE(zone_.records.empty());
}

// A create the provider refused (an error code: over a quota, over the
// rate) made nothing: it is an ordinary failure, sent again at a later cycle,
// and what the refusal was is told at most once an hour.
TEST_F(KeepingTest, ARefusedCreateIsSentAgainAndToldHourly) {
  auto updater = Start(Keep("nas", 0, true));
  const std::string nas = "nas.example.com";
  At(*updater, 0);
  zone_.createFailsWith = "create refused";
  zone_.createFailure = Failure::kProviderError;
  zone_.createCode = "500025";
  const std::string told = testing_support::CreateRefused(nas, "服务商错误 500025");
  EXPECT_EQ(At(*updater, 30), (Lines{RefreshFailed(a_, nas), told}));
  for (int cycle = 2; cycle < 121; ++cycle) {
    ASSERT_EQ(At(*updater, cycle * 30), Lines{RefreshFailed(a_, nas)}) << cycle;
  }
  zone_.createFailure = Failure::kOverRate;
  zone_.createCode = "-2";
  EXPECT_EQ(At(*updater, 3630), (Lines{RefreshFailed(a_, nas),
                                       testing_support::CreateRefused(nas, "请求超出频率限制")}));
  EXPECT_EQ(zone_.creates, 121);
  zone_.createFailsWith = "";
  EXPECT_EQ(At(*updater, 3660), Lines{testing_support::Created(a_, nas)});
  EXPECT_EQ(zone_.creates, 122);
}

// The record's own TTL, only sent back, refused: the client set the value
// alone; the cycle says so with the TTL the record holds now, at most once
// an hour however often it recurs.
TEST_F(KeepingTest, ARefusedListedTtlIsToldHourly) {
  SetResult refused(SetOutcome::kUpdated);
  refused.refusedTtl = "60";
  refused.heldTtl = "600";
  config_ = Config{"1,t", {Keep("www")}};
  Updater updater(
      config_, [this]() -> std::expected<std::string, Error> { return address_; },
      [&refused](const DomainConfig&, const std::string&,
                 const SetRequest&) -> std::expected<SetResult, SetError> { return refused; },
      logger_, ScheduleClock{.now = [this] { return now_; }});
  const std::string www = "www.example.com";
  const std::string told =
      "域名记录：www.example.com，记录原有的 TTL 60 被 DNSPod "
      "拒绝（低于域名套餐允许的最小值），已只更新记录值，记录现在的 TTL 为 600";
  struct Step {
    int minute;
    std::string address;
    bool toldAgain;
  } steps[] = {{0, "198.51.100.1", true}, {30, "198.51.100.2", false}, {60, "198.51.100.3", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.minute);
    now_ = Clock::time_point{} + std::chrono::minutes(step.minute);
    Lines want = {Refreshed(step.address, www)};
    if (step.toldAgain) want.push_back(told);
    EXPECT_EQ(Cycle(updater, step.address), want);
  }
}

// Without create, a missing record fails its entry with the usual line, and
// one more line says so at most once an hour.
TEST_F(KeepingTest, AMissingRecordIsToldOnceAnHour) {
  auto updater = Start(Keep("nas"));
  const std::string nas = "nas.example.com";
  const Lines failedAndTold = {RefreshFailed(a_, nas), testing_support::RecordMissing(nas)};
  EXPECT_EQ(At(*updater, 0), failedAndTold);
  for (int cycle = 1; cycle < 120; ++cycle) {
    ASSERT_EQ(At(*updater, cycle * 30), Lines{RefreshFailed(a_, nas)}) << cycle;
  }
  EXPECT_EQ(At(*updater, 3600), failedAndTold);
  EXPECT_EQ(zone_.creates, 0);
  // Found: the hour starts afresh once it is missing again.
  zone_.records["nas"] = {.value = a_};
  EXPECT_EQ(At(*updater, 3630), Lines{Refreshed(a_, nas)});
  zone_.records.clear();
  EXPECT_EQ(At(*updater, 7230), failedAndTold);
}

// A refused TTL: the entry is set at once without it, the refusal is told
// (again at each hourly check), and the TTL is never sent again; a record to
// make gets the default TTL.
TEST_F(KeepingTest, ARefusedTtlIsNeverSentAgain) {
  zone_.minTtl = 600;
  zone_.records["www"] = {.value = "198.51.100.1", .ttl = 3600};
  auto updater = Start(Keep("www", 60));
  const std::string www = "www.example.com";
  const std::string refused = testing_support::TtlRefused(www, 60);
  EXPECT_EQ(At(*updater, 0), (Lines{Refreshed(a_, www), refused}));
  EXPECT_EQ(TakeCalls(), (Lines{"list", "list-ttl"}));
  EXPECT_EQ(zone_.records["www"].ttl, 3600);
  EXPECT_EQ(At(*updater, 30), Lines{Unchanged(a_)});
  EXPECT_EQ(At(*updater, 3599), Lines{Unchanged(a_)});
  EXPECT_EQ(At(*updater, 3600), (Lines{refused, Unchanged(a_)}));
  EXPECT_EQ(TakeCalls(), Lines{"list-ttl"});

  zone_.records.clear();
  updater = Start(Keep("www", 60, true));
  At(*updater, 0);
  EXPECT_EQ(At(*updater, 30), (Lines{testing_support::Created(a_, www), refused}));
  EXPECT_EQ(TakeCalls(), (Lines{"list", "create", "create-ttl"}));
  EXPECT_EQ(zone_.records["www"].ttl, 600);
  EXPECT_EQ(zone_.creates, 2);  // the first refused, nothing made
}

// Overlapping cycles share the state under its lock and never mix within a
// log line. Run under TSan in CI.
const Config kBothFamilies{"1,t",
                           {{"example.com", "www", RecordType::kA},
                            {"example.com", "www", RecordType::kAaaa},
                            {"example.org", "home", RecordType::kA},
                            {"example.org", "home", RecordType::kAaaa}}};

// The IPv4 part, then the IPv6 part, each with its own address, lines and
// last address; a failure of one family's lookup leaves the other's part as
// it would be alone.
TEST_F(UpdaterTest, EachFamilyHasItsOwnPart) {
  const std::string v4 = "203.0.113.7";
  const std::string v6 = "2001:db8::7";
  Updater updater = MakeDualUpdater(kBothFamilies);
  EXPECT_EQ(Cycle2(updater, v4, v6),
            (Lines{Refreshed(v4, "www.example.com"), Refreshed(v4, "home.example.org"),
                   Refreshed(v6, "www.example.com"), Refreshed(v6, "home.example.org")}));
  EXPECT_EQ(calls_, (Lines{"A www.example.com=" + v4, "A home.example.org=" + v4,
                           "AAAA www.example.com=" + v6, "AAAA home.example.org=" + v6}));
  EXPECT_EQ(updater.LastPublicNetworkIp(), v4);
  EXPECT_EQ(updater.LastPublicNetworkIp(AddressFamily::kIpv6), v6);
  EXPECT_EQ(Cycle2(updater, v4, v6), (Lines{Unchanged(v4), Unchanged(v6)}));

  // IPv6 lookup fails: the IPv4 part as alone, and the reverse.
  EXPECT_EQ(Cycle2(updater, v4, ""), (Lines{Unchanged(v4)}));
  EXPECT_EQ(Cycle2(updater, "", "2001:db8:1::7"),
            (Lines{Refreshed("2001:db8:1::7", "www.example.com"),
                   Refreshed("2001:db8:1::7", "home.example.org")}));
  EXPECT_EQ(calls_,
            (Lines{"AAAA www.example.com=2001:db8:1::7", "AAAA home.example.org=2001:db8:1::7"}));
  EXPECT_EQ(updater.LastPublicNetworkIp(), v4);

  // An IPv6 update that fails is tried again next cycle; the IPv4 part
  // goes on unchanged.
  EXPECT_EQ(Cycle2(updater, "198.51.100.9", "2001:db8:2::7", {"2001:db8:2::7"}),
            (Lines{Refreshed("198.51.100.9", "www.example.com"),
                   Refreshed("198.51.100.9", "home.example.org"),
                   RefreshFailed("2001:db8:2::7", "www.example.com"),
                   RefreshFailed("2001:db8:2::7", "home.example.org")}));
  EXPECT_EQ(Cycle2(updater, "198.51.100.9", "2001:db8:2::7"),
            (Lines{Unchanged("198.51.100.9"), Refreshed("2001:db8:2::7", "www.example.com"),
                   Refreshed("2001:db8:2::7", "home.example.org")}));
  // The IPv6 source was given the address the AAAA records last held.
  EXPECT_EQ(kept6_, (Lines{"", v6, v6, v6, "2001:db8:1::7", "2001:db8:1::7"}));
}

// Each family counts its own failed lookups: the IPv6 one's failing for
// good is reported after 10 cycles, while the IPv4 part logs as usual.
TEST_F(UpdaterTest, EachFamilyCountsItsOwnFailedLookups) {
  Updater updater = MakeDualUpdater(kBothFamilies);
  const std::string v4 = "203.0.113.7";
  EXPECT_EQ(Cycle2(updater, v4, "").size(), 2u);
  for (int cycle = 2; cycle <= 9; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_EQ(Cycle2(updater, v4, ""), (Lines{Unchanged(v4)}));
  }
  EXPECT_EQ(Cycle2(updater, v4, ""), (Lines{Unchanged(v4), "公网IP：获取失败，v6: ip not found"}));
  // IPv4 failing from now: its own count starts at 1; the IPv6 count goes on.
  for (int cycle = 11; cycle <= 129; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_EQ(Cycle2(updater, "", ""),
              cycle == 20 ? Lines{"公网IP：获取失败，v4: ip not found"} : Lines{});
  }
  EXPECT_EQ(Cycle2(updater, "", ""), (Lines{"公网IP：获取失败，v6: ip not found"}));
}

// A router's own AAAA record and two hosts behind it (ipv6_suffix), and a
// file with the hosts alone.
Config RouterConfig(bool withRouter) {
  auto host = [](const char* prefix, const char* suffix) {
    DomainConfig entry{"example.com", prefix, RecordType::kAaaa};
    entry.Ipv6Suffix = ParseAddress(suffix);
    return entry;
  };
  Config config{"1,t", {host("nas", "::211:22ff:fe33:4455"), host("cam", "::1234")}};
  if (withRouter) {
    config.DomainList.insert(config.DomainList.begin(),
                             DomainConfig{"example.com", "router", RecordType::kAaaa});
  }
  return config;
}

// One lookup a cycle gives every entry its own address; a new prefix moves
// them all in one cycle, and the cycle after sends nothing. Each entry is
// compared, set, logged and tried again with its own address, the no-change
// line too.
TEST_F(UpdaterTest, HostsBehindTheRouterFollowThePrefixEachWithItsOwnAddress) {
  const Config config = RouterConfig(true);
  Updater updater = MakeDualUpdater(config);
  const std::string lan1 = "2001:db8:1:2::1";
  const std::string nas1 = "2001:db8:1:2:211:22ff:fe33:4455";
  const std::string cam1 = "2001:db8:1:2::1234";
  EXPECT_EQ(Cycle2(updater, "", lan1),
            (Lines{Refreshed(lan1, "router.example.com"), Refreshed(nas1, "nas.example.com"),
                   Refreshed(cam1, "cam.example.com")}));
  EXPECT_EQ(calls_, (Lines{"AAAA router.example.com=" + lan1, "AAAA nas.example.com=" + nas1,
                           "AAAA cam.example.com=" + cam1}));
  EXPECT_EQ(Cycle2(updater, "", lan1), (Lines{Unchanged(lan1), Unchanged(nas1), Unchanged(cam1)}));
  EXPECT_EQ(calls_, Lines{});

  // A new delegated prefix (a /56's subnet 2): every record follows.
  const std::string lan2 = "2001:db8:ab:cd02::1";
  const std::string nas2 = "2001:db8:ab:cd02:211:22ff:fe33:4455";
  const std::string cam2 = "2001:db8:ab:cd02::1234";
  EXPECT_EQ(Cycle2(updater, "", lan2),
            (Lines{Refreshed(lan2, "router.example.com"), Refreshed(nas2, "nas.example.com"),
                   Refreshed(cam2, "cam.example.com")}));
  EXPECT_EQ(Cycle2(updater, "", lan2), (Lines{Unchanged(lan2), Unchanged(nas2), Unchanged(cam2)}));
  EXPECT_EQ(calls_, Lines{});

  // One host's record fails at the next change: it alone is tried again,
  // with its own address.
  const std::string lan3 = "2001:db8:ab:cd03::1";
  const std::string nas3 = "2001:db8:ab:cd03:211:22ff:fe33:4455";
  const std::string cam3 = "2001:db8:ab:cd03::1234";
  EXPECT_EQ(Cycle2(updater, "", lan3, {nas3}),
            (Lines{Refreshed(lan3, "router.example.com"), RefreshFailed(nas3, "nas.example.com"),
                   Refreshed(cam3, "cam.example.com")}));
  EXPECT_EQ(Cycle2(updater, "", lan3), (Lines{Refreshed(nas3, "nas.example.com")}));
  EXPECT_EQ(calls_, (Lines{"AAAA nas.example.com=" + nas3}));
  EXPECT_EQ(Cycle2(updater, "", lan3), (Lines{Unchanged(lan3), Unchanged(nas3), Unchanged(cam3)}));

  // The address kept is always the family's, never a host's.
  EXPECT_EQ(updater.LastPublicNetworkIp(AddressFamily::kIpv6), lan3);
  EXPECT_EQ(kept6_, (Lines{"", lan1, lan1, lan2, lan2, lan3, lan3}));
  EXPECT_EQ(lookups6_, 7);
}

// With hosts alone, the family's address is still what the lookup keeps,
// though no record holds it, and no line names it.
TEST_F(UpdaterTest, HostsAloneKeepTheFamilysAddress) {
  const Config config = RouterConfig(false);
  Updater updater = MakeDualUpdater(config);
  const std::string lan = "2001:db8:1:2::1";
  EXPECT_EQ(Cycle2(updater, "", lan),
            (Lines{Refreshed("2001:db8:1:2:211:22ff:fe33:4455", "nas.example.com"),
                   Refreshed("2001:db8:1:2::1234", "cam.example.com")}));
  EXPECT_EQ(Cycle2(updater, "", lan),
            (Lines{Unchanged("2001:db8:1:2:211:22ff:fe33:4455"), Unchanged("2001:db8:1:2::1234")}));
  EXPECT_EQ(updater.LastPublicNetworkIp(AddressFamily::kIpv6), lan);
  EXPECT_EQ(kept6_, (Lines{"", lan}));
}

// Only the families that entries need are looked up.
TEST_F(UpdaterTest, AFamilyWithoutEntriesIsNeverLookedUp) {
  const Config v6Only{"1,t", {{"example.com", "www", RecordType::kAaaa}}};
  Updater aaaa = MakeDualUpdater(v6Only);
  EXPECT_EQ(Cycle2(aaaa, "203.0.113.7", "2001:db8::7"),
            (Lines{Refreshed("2001:db8::7", "www.example.com")}));
  EXPECT_EQ(Cycle2(aaaa, "203.0.113.7", "2001:db8::7"), (Lines{Unchanged("2001:db8::7")}));
  EXPECT_EQ(lookups4_, 0);
  EXPECT_EQ(lookups6_, 2);

  lookups6_ = 0;
  Updater a = MakeDualUpdater(kTwoEntries);
  EXPECT_EQ(Cycle2(a, "203.0.113.7", "2001:db8::7").size(), 2u);
  EXPECT_EQ(lookups4_, 1);
  EXPECT_EQ(lookups6_, 0);
}

TEST(UpdaterConcurrencyTest, OverlappingCycles) {
  TempDir dir;
  std::string logFile = dir.path() + "/log";
  int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  Logger logger(fd);
  Config config{"1,t", {{"example.com", "www"}, {"example.org", "home"}, {"example.net", "nas"}}};
  std::atomic<int> lookups = 0;
  std::atomic<int> updates = 0;
  Updater updater(
      config,
      [&]() -> std::expected<std::string, Error> {
        int n = lookups++;
        if (n % 7 == 3) return std::unexpected(Error("ip not found"));
        return n % 2 ? "203.0.113.7" : "198.51.100.1";
      },
      [&](const DomainConfig& entry, const std::string&,
          const SetRequest&) -> std::expected<SetOutcome, Error> {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (updates++ % 5 == 0 && entry.Prefix == "nas") {
          return std::unexpected(Error("update record error"));
        }
        return SetOutcome::kUpdated;
      },
      logger);
  std::vector<std::thread> cycles;
  for (int i = 0; i < 32; ++i) {
    cycles.emplace_back([&] {
      for (int j = 0; j < 10; ++j) updater.UpdateDdnsRecords();
    });
  }
  for (auto& t : cycles) t.join();
  close(fd);

  std::istringstream lines(ReadFile(logFile));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(RE2::FullMatch(
        line,
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 公网IP：(203\.0\.113\.7|198\.51\.100\.1))"
        R"(，(没有变化|域名记录：(www\.example\.com|home\.example\.org|nas\.example\.net)，刷新(成功|失败)))"))
        << line;
  }
  EXPECT_GT(count, 0);
  std::string last = updater.LastPublicNetworkIp();
  EXPECT_TRUE(last == "203.0.113.7" || last == "198.51.100.1") << last;
}

}  // namespace
}  // namespace korvu
