#include "korvu/notify/sender.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvu/daemon.h"
#include "korvu/notify/services.h"
#include "korvu/notify/watcher.h"
#include "tests/support/log_lines.h"
#include "tests/support/notify_standin.h"
#include "tests/support/standin.h"

namespace korvu {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using testing_support::NotifyStandIn;
using namespace std::chrono_literals;

NotifyEvent Change(const std::string& address) {
  return {.kind = EventKind::kChange,
          .subject = Subject::kRecords,
          .type = RecordType::kA,
          .address = address,
          .records = {{"www.example.com", address}},
          .time = "2026/06/16 12:00:00"};
}

// A sender on a clock of the test's, its deliveries made by calling
// DeliverDue as the thread would, to channels of the notification stand-in.
class SenderTest : public testing::Test {
 protected:
  SenderTest()
      : logFile_(dir_.path() + "/log"), fd_(open(logFile_.c_str(), O_WRONLY | O_CREAT, 0600)) {}
  ~SenderTest() override { close(fd_); }

  NotifyConfig Wecom() const {
    return {
        .Section = "notify<1>",
        .Type = "wecom",
        .Url = standIn_.Url(std::string("/cgi-bin/webhook/send?key=") + NotifyStandIn::kWecomKey)};
  }
  NotifyConfig Webhook(const std::string& body = R"({"a":"{address}","d":"{dropped}"})") const {
    return {.Section = "notify<2>",
            .Type = "webhook",
            .Url = standIn_.Url("/hook/path-key-0123"),
            .Body = body};
  }
  std::unique_ptr<Sender> MakeSender(const std::vector<NotifyConfig>& channels,
                                     std::function<Clock::time_point()> now = nullptr) {
    std::vector<Sender::Target> targets;
    for (const NotifyConfig& c : channels) {
      targets.push_back({.channel = MakeChannel(c, {.http = {.caFile = standIn_.caFile()}}),
                         .name = ChannelName(c)});
    }
    if (!now) now = [this] { return now_; };
    return std::make_unique<Sender>(std::move(targets), "nas", logger_, std::move(now));
  }
  // The requests each service received: its service name and body.
  std::vector<std::pair<std::string, std::string>> Requests() const {
    std::vector<std::pair<std::string, std::string>> requests;
    for (const Json& r : standIn_.Requests()) requests.emplace_back(r["service"], r["body"]);
    return requests;
  }
  std::vector<std::string> Logged() const {
    return testing_support::LogMessages(testing_support::ReadFile(logFile_));
  }

  testing_support::TempDir dir_;
  NotifyStandIn standIn_;
  const std::string logFile_;
  const int fd_;
  Logger logger_{fd_};
  Clock::time_point now_{};
};

// A channel down for the first minute (a re-dial) still gets its messages,
// at the third try, in the order they came; the other channel, up all along,
// got its own at once.
TEST_F(SenderTest, AChannelDownForTheFirstMinuteGetsItsMessagesInOrder) {
  standIn_.SetState({{"down", {"wecom"}}});
  std::unique_ptr<Sender> sender = MakeSender({Wecom(), Webhook()});
  sender->Send(Change("203.0.113.7"));
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(30s));
  now_ += 10s;
  sender->Send(Change("198.51.100.23"));
  // The webhook's second message goes at once; wecom's waits behind its first.
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(30s));
  now_ = Clock::time_point(30s);
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(2min));
  now_ = Clock::time_point(60s);
  standIn_.SetState({});
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(2min));
  now_ = Clock::time_point(2min);
  EXPECT_EQ(sender->DeliverDue(), std::nullopt);
  EXPECT_EQ(sender->Queued(), 0u);

  std::vector<std::string> services;
  std::vector<std::string> delivered;
  for (const Json& r : standIn_.Requests()) {
    services.push_back(r["service"].get<std::string>() + (r["verdict"].is_null() ? " down" : ""));
    if (r["service"] == "wecom" && !r["verdict"].is_null()) {
      delivered.push_back(Json::parse(r["body"].get<std::string>())["text"]["content"]);
    }
  }
  EXPECT_EQ(services, (std::vector<std::string>{"wecom down", "webhook", "webhook", "wecom down",
                                                "wecom", "wecom"}));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_NE(delivered[0].find("203.0.113.7"), std::string::npos);
  EXPECT_NE(delivered[1].find("198.51.100.23"), std::string::npos);
  EXPECT_TRUE(Logged().empty());
}

// After its third try a message is given up with one line that names the
// channel by its type and host: no key, secret or path.
TEST_F(SenderTest, AMessageNeverAcceptedLogsOneLineNamingTypeAndHost) {
  NotifyConfig ding{
      .Section = "notify<1>",
      .Type = "dingtalk",
      .Url = standIn_.Url(std::string("/robot/send?access_token=") + NotifyStandIn::kDingtalkToken),
      .Secret = "SECwrongSecret0123456789"};
  std::unique_ptr<Sender> sender = MakeSender({ding});
  sender->Send(Change("203.0.113.7"));
  for (auto at : {0s, 30s, 120s}) {
    now_ = Clock::time_point(at);
    sender->DeliverDue();
  }
  EXPECT_EQ(standIn_.Requests().size(), 3u);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"通知发送失败：dingtalk（" + HostOfUrl(ding.Url) +
                                                "），已尝试3次，errcode 310000"}));
  EXPECT_EQ(sender->Queued(), 0u);
}

// A stop's flush counts what goes undelivered: a message given up on while
// it waits (every try due at once), those left when its time is up, and
// those a full queue dropped that no later message told of; a message
// delivered in time is not. The senders run on the real clock here.
TEST_F(SenderTest, AStopCountsEveryMessageThatGoesUndelivered) {
  NotifyConfig ding{
      .Section = "notify<1>",
      .Type = "dingtalk",
      .Url = standIn_.Url(std::string("/robot/send?access_token=") + NotifyStandIn::kDingtalkToken),
      .Secret = "SECwrongSecret0123456789"};
  {
    std::unique_ptr<Sender> sender = MakeSender({Webhook(), ding}, Clock::now);
    sender->Start();
    sender->Send(Change("203.0.113.7"));
    EXPECT_EQ(sender->Flush(10s), 1u);  // the webhook's delivered, DingTalk's refused thrice
    EXPECT_EQ(Logged().size(), 1u);
  }
  // A hook that refuses all: of 40 messages, 32 queued and 8 dropped; the
  // pace lets some be given up on within the two seconds, the rest are left.
  standIn_.SetState({{"webhook_status", 500}});
  std::unique_ptr<Sender> sender = MakeSender({Webhook()}, Clock::now);
  for (int i = 1; i <= 40; ++i) sender->Send(Change("192.0.2." + std::to_string(i)));
  sender->Start();
  EXPECT_EQ(sender->Flush(2s), 40u);
}

// A hook on the LAN that answers the POST with a redirect: 301, 302 and 303
// would turn it into a GET without the message, so each is a failed try,
// and the give-up line names the status; 307 and 308 repeat the POST with
// its body, which is then delivered.
TEST_F(SenderTest, ARedirectThatDropsTheBodyIsNoDelivery) {
  testing_support::StandIn hook({});
  struct Case {
    int status;
    std::vector<std::string> logged;
    std::size_t forwarded;  // requests that reached the redirect's target
  } cases[] = {
      {301, {"HTTP 301"}, 0}, {302, {"HTTP 302"}, 0}, {303, {"HTTP 303"}, 0},
      {307, {}, 1},           {308, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string target = "/raw?" + std::to_string(c.status);
    NotifyConfig config{.Section = "notify<1>",
                        .Type = "webhook",
                        .Url = hook.Url("http", "/redirect?status=" + std::to_string(c.status) +
                                                    "&to=" + testing_support::QueryEscape(target)),
                        .Body = R"({"a":"{address}"})"};
    std::unique_ptr<Sender> sender = MakeSender({config});
    const std::size_t logged = Logged().size();
    sender->Send(Change("203.0.113.7"));
    for (auto at : {0s, 30s, 120s}) {
      now_ = Clock::time_point(at);
      sender->DeliverDue();
    }
    EXPECT_EQ(sender->Queued(), 0u);
    const std::vector<std::string> all = Logged();
    std::vector<std::string> lines(all.begin() + static_cast<long>(logged), all.end());
    ASSERT_EQ(lines.size(), c.logged.size());
    if (!lines.empty()) {
      EXPECT_EQ(lines[0], "通知发送失败：webhook（" + HostOfUrl(config.Url) + "），已尝试3次，" +
                              c.logged[0]);
    }
    std::vector<testing_support::SeenRequest> forwarded = hook.Requests("POST " + target);
    std::vector<testing_support::SeenRequest> asGet = hook.Requests("GET " + target);
    EXPECT_EQ(forwarded.size(), c.forwarded);
    EXPECT_TRUE(asGet.empty());
    for (const auto& request : forwarded) EXPECT_EQ(request.body, R"({"a":"203.0.113.7"})");
  }
}

// 40 messages while the channel is down: the 8 oldest are dropped, and the
// next message delivered says so; the rest go 20 a minute.
TEST_F(SenderTest, AFullQueueDropsTheOldestAndTheNextMessageSaysHowMany) {
  std::unique_ptr<Sender> sender = MakeSender({Webhook()});
  for (int i = 1; i <= 40; ++i) sender->Send(Change("192.0.2." + std::to_string(i)));
  EXPECT_EQ(sender->Queued(), Sender::kQueueBound);
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(1min));
  now_ = Clock::time_point(1min);
  EXPECT_EQ(sender->DeliverDue(), std::nullopt);
  std::vector<std::string> bodies;
  for (const auto& [service, body] : Requests()) bodies.push_back(body);
  ASSERT_EQ(bodies.size(), 32u);
  EXPECT_EQ(bodies[0], R"({"a":"192.0.2.9","d":"8"})");
  EXPECT_EQ(bodies[1], R"({"a":"192.0.2.10","d":"0"})");
  EXPECT_EQ(bodies[31], R"({"a":"192.0.2.40","d":"0"})");
}

// A channel takes at most 20 tries in any minute, its retries included; the
// rest wait for the minute of the oldest to pass.
TEST_F(SenderTest, EachChannelIsPacedToTwentyTriesAMinute) {
  standIn_.SetState({{"webhook_status", 500}});
  std::unique_ptr<Sender> sender = MakeSender({Webhook()});
  // One message that fails: its second try falls at 30 s.
  sender->Send(Change("192.0.2.1"));
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(30s));
  standIn_.SetState({});
  now_ = Clock::time_point(10s);
  for (int i = 2; i <= 25; ++i) sender->Send(Change("192.0.2." + std::to_string(i)));
  // Waits behind its first message until that one's retry.
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(30s));
  EXPECT_EQ(Requests().size(), 1u);
  now_ = Clock::time_point(30s);
  // The retry and 18 more: 20 tries since 0 s. The next may go once the
  // first try's minute has passed, the rest once those of 30 s have.
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(60s));
  EXPECT_EQ(Requests().size(), 20u);
  now_ = Clock::time_point(60s);
  EXPECT_EQ(sender->DeliverDue(), Clock::time_point(90s));
  EXPECT_EQ(Requests().size(), 21u);
  now_ = Clock::time_point(90s);
  EXPECT_EQ(sender->DeliverDue(), std::nullopt);
  std::vector<std::string> bodies;
  for (const auto& [service, body] : Requests()) bodies.push_back(body);
  ASSERT_EQ(bodies.size(), 26u);
  EXPECT_EQ(bodies[1], R"({"a":"192.0.2.1","d":"0"})");
  EXPECT_EQ(bodies[25], R"({"a":"192.0.2.25","d":"0"})");
}

// A channel that is down (or slow: the thread waits on it, which the test
// stands for by delivering nothing until the end) holds its own messages,
// and the other channel loses none of its own.
TEST_F(SenderTest, AChannelThatIsDownCostsNoOtherItsMessages) {
  standIn_.SetState({{"down", {"wecom"}}});
  std::unique_ptr<Sender> sender = MakeSender({Wecom(), Webhook()});
  for (int i = 1; i <= 30; ++i) sender->Send(Change("192.0.2." + std::to_string(i)));
  EXPECT_EQ(sender->Queued(), 60u);
  for (auto at : {0s, 60s}) {
    now_ = Clock::time_point(at);
    sender->DeliverDue();
  }
  std::vector<std::string> bodies;
  for (const auto& [service, body] : Requests()) {
    if (service == "webhook") bodies.push_back(body);
  }
  ASSERT_EQ(bodies.size(), 30u);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(bodies[i - 1], R"({"a":"192.0.2.)" + std::to_string(i) + R"(","d":"0"})");
  }
}

// 20 entries failing at once, and then recovering, with two channels: one
// failure message and one recovery for each channel, naming every record;
// nothing is dropped.
TEST_F(SenderTest, AStormOfFailuresIsOneMessagePerChannel) {
  Config config;
  config.LoginToken = "1,t";
  for (int i = 0; i < 20; ++i)
    config.DomainList.push_back({"example.com", "host-" + std::to_string(i)});
  std::unique_ptr<Sender> sender =
      MakeSender({Wecom(), Webhook(R"({"e":"{event}","r":"{records}","d":"{dropped}"})")});
  Watcher watcher(
      config, [&sender](const NotifyEvent& e) { sender->Send(e); }, nullptr);
  for (int cycle = 0; cycle < Watcher::kEntryFailures; ++cycle) {
    for (std::size_t i = 0; i < 20; ++i) {
      watcher.RecordFailed(i, "203.0.113.7", SetError(Error("time-out")));
    }
    watcher.CycleEnded();
  }
  sender->DeliverDue();
  for (std::size_t i = 0; i < 20; ++i) watcher.RecordSet(i, "203.0.113.7", false, "");
  watcher.CycleEnded();
  sender->DeliverDue();

  std::string records;
  for (int i = 0; i < 20; ++i) {
    records += (i ? ", host-" : "host-") + std::to_string(i) + ".example.com 203.0.113.7";
  }
  std::vector<std::pair<std::string, std::string>> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].first, "wecom");
  EXPECT_NE(requests[0].second.find("连续3次刷新失败"), std::string::npos);
  EXPECT_NE(requests[0].second.find("host-19.example.com"), std::string::npos);
  EXPECT_EQ(requests[1].first, "webhook");
  EXPECT_EQ(requests[1].second, R"({"e":"failure","r":")" + records + R"(","d":"0"})");
  EXPECT_EQ(requests[2].first, "wecom");
  EXPECT_NE(requests[2].second.find("已恢复正常"), std::string::npos);
  EXPECT_EQ(requests[3].first, "webhook");
  EXPECT_EQ(requests[3].second, R"({"e":"recovery","r":")" + records + R"(","d":"0"})");
  EXPECT_TRUE(Logged().empty());
}

// The daemon's sender: none without channels; with them, one thread, which
// delivers without anyone calling it.
TEST_F(SenderTest, TheDaemonsSenderRunsOneThread) {
  Config config;
  EXPECT_EQ(korvu::MakeSender(config, logger_), nullptr);
  config.NotifyList = {Webhook("{text}")};
  config.NotifyList[0].ContentType = "text/plain";
  auto threads = [] {
    int n = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
      while (dirent* e = readdir(tasks)) n += e->d_name[0] != '.';
      closedir(tasks);
    }
    return n;
  };
  std::unique_ptr<Sender> sender =
      korvu::MakeSender(config, logger_, {.http = {.caFile = standIn_.caFile()}});
  ASSERT_NE(sender, nullptr);
  // ThreadSanitizer starts a thread of its own at a process's first
  // pthread_create; let that happen before counting.
  std::thread([] {}).join();
  const int before = threads();
  sender->Start();
  // Under an emulator /proc/self/task counts the emulator's threads.
  const bool native = testing_support::Emulator().empty();
  if (native) {
    EXPECT_EQ(threads(), before + 1);
  }
  sender->Send(Change("203.0.113.7"));
  for (int i = 0; i < 200 && Requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(Requests()[0].second.starts_with("korvu"));
  // It ends with the sender, in the middle of nothing.
  sender.reset();
  if (native) {
    EXPECT_EQ(threads(), before);
  }
}

}  // namespace
}  // namespace korvu
