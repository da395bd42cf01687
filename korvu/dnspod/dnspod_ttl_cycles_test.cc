#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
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

// Hours of cycles on a clock the test moves, against the stand-in: what goes
// on the wire as a TTL is set, refused, and checked again each hour.

class TtlCyclesTest : public DNSPodTest {
 protected:
  using Clock = std::chrono::steady_clock;

  void Start(const DomainConfig& entry) {
    config_ = Config{kToken, {entry}};
    const std::string log = dir_.path() + "/cycles.log";
    fd_ = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    logger_ = std::make_unique<Logger>(fd_);
    client_ = std::make_unique<DNSPod>(kToken, kSecret, baseUrl_, HttpSettings{ca_.caFile});
    updater_ = std::make_unique<Updater>(
        config_, [this] { return std::expected<std::string, Error>(address_); },
        [this](const DomainConfig& e, const std::string& address, const SetRequest& request) {
          return client_->SetDdnsRecord(e, address, request);
        },
        *logger_, ScheduleClock{.now = [this] { return now_; }});
  }
  void TearDown() override {
    updater_.reset();
    if (fd_ >= 0) close(fd_);
    DNSPodTest::TearDown();
  }

  // Cycles every 30 seconds from `from` up to `to` (in minutes after the
  // start, `to` excluded). Returns, by the second of each cycle that sent
  // any, the paths of the requests sent, and the lines logged other than the
  // no-change line.
  std::map<int, std::vector<std::string>> Run(int from, int to) {
    std::map<int, std::vector<std::string>> sent;
    for (int second = from * 60; second < to * 60; second += 30) {
      now_ = Clock::time_point{} + std::chrono::seconds(second);
      updater_->UpdateDdnsRecords();
      for (const Json& request : TakeRequests()) sent[second].push_back(request["path"]);
      const std::string log = testing_support::ReadFile(dir_.path() + "/cycles.log");
      for (const std::string& line : testing_support::LogMessages(log.substr(logged_))) {
        if (line != testing_support::Unchanged(address_)) sent[second].push_back(line);
      }
      logged_ = log.size();
    }
    return sent;
  }
  Json Stored() { return ReadState()["domains"]["example.com"]["records"][0]; }
  std::string Refreshed() const { return testing_support::Refreshed(address_, "www.example.com"); }

  Config config_;
  int fd_ = -1;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<DNSPod> client_;
  std::unique_ptr<Updater> updater_;
  Clock::time_point now_{};
  std::string address_ = "203.0.113.7";
  std::size_t logged_ = 0;
};

using Sent = std::map<int, std::vector<std::string>>;

// The TTL is set with the address at the first cycle; the hourly check finds
// both right and sends nothing more.
TEST_F(TtlCyclesTest, ATtlSetOnceIsLeftAloneAtTheHourlyCheck) {
  WriteState({Record("11", "www", "A", "198.51.100.1")});
  Start(Entry("www", RecordType::kA, "", 120));
  EXPECT_EQ(Run(0, 121), (Sent{{0, {"/Record.List", "/Record.Modify", Refreshed()}},
                               {3600, {"/Record.List"}},
                               {7200, {"/Record.List"}}}));
  EXPECT_EQ(Stored()["ttl"], "120");
  EXPECT_EQ(Stored()["value"], address_);
}

// A TTL below the plan's least: refused once, the address set at once by
// Record.Ddns, the refusal told at once and at each hourly check; the TTL
// never goes out again, not even with a new address.
TEST_F(TtlCyclesTest, ARefusedTtlIsNotSentAgain) {
  WriteState({Record("11", "www", "A", "198.51.100.1")}, Json::array(), {{"min_ttl", 600}});
  Start(Entry("www", RecordType::kA, "", 60));
  const std::string refused = testing_support::TtlRefused("www.example.com", 60);
  EXPECT_EQ(Run(0, 61), (Sent{{0,
                               {"/Record.List", "/Record.Modify", "/Record.List", "/Record.Ddns",
                                Refreshed(), refused}},
                              {3600, {"/Record.List", refused}}}));
  address_ = "203.0.113.8";
  EXPECT_EQ(Run(61, 122), (Sent{{3660, {"/Record.List", "/Record.Ddns", Refreshed()}},
                                {7260, {"/Record.List", refused}}}));
  EXPECT_EQ(Stored()["ttl"], "600");
  EXPECT_EQ(Stored()["value"], address_);
}

}  // namespace
}  // namespace dnspod_testing
}  // namespace korvu
