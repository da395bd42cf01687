// What a notification costs the daemon: making a message (its text, a
// preset's body, a webhook's template, DingTalk's signature), one whole
// delivery over HTTPS to the local stand-in of the services, and what the
// watcher adds to every cycle, channels or not.
//
// Run: build/<dir>/bench/notify_bench

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "korvu/notify/channel.h"
#include "korvu/notify/presets.h"
#include "korvu/notify/services.h"
#include "korvu/notify/watcher.h"
#include "korvu/notify/webhook.h"
#include "tests/support/notify_standin.h"

namespace {

using namespace korvu;
using testing_support::NotifyStandIn;

Message Change() {
  return {{.kind = EventKind::kChange,
           .subject = Subject::kRecords,
           .type = RecordType::kA,
           .address = "203.0.113.7",
           .old = "198.51.100.1",
           .records = {{"www.example.com", "203.0.113.7"}, {"home.example.com", "203.0.113.7"}},
           .time = "2026/12/16 08:30:00"},
          "nas",
          0};
}

// The text and a bot's JSON body: what every preset does for a message.
void BM_WecomBody(benchmark::State& state) {
  const Message m = Change();
  for (auto _ : state) benchmark::DoNotOptimize(TextMessageBody(TextOf(m)));
}
BENCHMARK(BM_WecomBody);

void BM_DingtalkSignedUrl(benchmark::State& state) {
  const std::string url = "https://oapi.dingtalk.com/robot/send?access_token=c8f1e0";
  std::int64_t ms = 1700000000000;
  for (auto _ : state) benchmark::DoNotOptimize(DingtalkSignedUrl(url, "SEC0123456789", ++ms));
}
BENCHMARK(BM_DingtalkSignedUrl);

void BM_WebhookDefaultBody(benchmark::State& state) {
  const Message m = Change();
  const auto body = BodyTemplate::Parse("", BodyKind::kJson);
  for (auto _ : state) benchmark::DoNotOptimize(body->Render(m));
}
BENCHMARK(BM_WebhookDefaultBody);

// One whole delivery: the body, the HTTPS exchange on a kept-alive
// connection, the reply's check. CPU time is this process's alone (the
// stand-in's is not counted).
void BM_DeliverWecom(benchmark::State& state) {
  NotifyStandIn standIn;
  NotifyConfig config{
      .Section = "notify<1>",
      .Type = "wecom",
      .Url = standIn.Url(std::string("/cgi-bin/webhook/send?key=") + NotifyStandIn::kWecomKey)};
  std::unique_ptr<Channel> channel = MakeChannel(config, {.http = {.caFile = standIn.caFile()}});
  const Message m = Change();
  if (Error e = channel->Deliver(m)) state.SkipWithError(e.message().c_str());
  for (auto _ : state) {
    if (Error e = channel->Deliver(m)) state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_DeliverWecom)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// What the watcher adds to each cycle of two A records and one AAAA record
// that hold their addresses: the reports and the status line.
void BM_WatcherCycle(benchmark::State& state) {
  Config config;
  config.DomainList = {
      {"example.com", "www"}, {"example.org", "home"}, {"example.com", "www", RecordType::kAaaa}};
  std::string status;
  Watcher watcher(config, nullptr, [&status](const std::string& line) { status = line; });
  for (auto _ : state) {
    watcher.AddressFound(RecordType::kA, "203.0.113.7");
    watcher.AddressFound(RecordType::kAaaa, "2001:db8::5");
    watcher.CycleEnded();
  }
  benchmark::DoNotOptimize(status);
}
BENCHMARK(BM_WatcherCycle);

}  // namespace

BENCHMARK_MAIN();
