#include "korvu/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korvu/dnspod/api3.h"
#include "korvu/dnspod/dnspod.h"
#include "korvu/kept_at_start.h"
#include "korvu/net/interface_address.h"
#include "korvu/notify/services.h"
#include "korvu/notify/settings.h"
#include "korvu/schedule.h"
#include "korvu/stop_signal.h"
#include "korvu/systemd_notify.h"

namespace korvu {
namespace {

constexpr std::chrono::seconds kPeriod(30);
// How long a stopping korvu gives its notifications: well under the stop
// time-outs of systemd (90 s) and of the OpenWrt service (term_timeout).
constexpr std::chrono::seconds kStopDelivery(5);

// The machine's host name, which each message names: one person often runs
// korvu on several machines. Empty when the system will not say.
std::string HostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// What the service manager shows until the first cycle has ended.
std::string StartingStatus(const Config& config) {
  std::size_t a = 0;
  for (const DomainConfig& entry : config.DomainList) a += entry.Type == RecordType::kA;
  const std::size_t aaaa = config.DomainList.size() - a;
  auto count = [](std::size_t n, const char* type) {
    return std::to_string(n) + " " + type + (n == 1 ? " record" : " records");
  };
  std::string status = "first cycle running: ";
  if (a) status += count(a, "A");
  if (a && aaaa) status += ", ";
  if (aaaa) status += count(aaaa, "AAAA");
  return status;
}

}  // namespace

SettingChecks WingSettingChecks() {
  return {
      .echoUrls = [](std::optional<std::string_view> value,
                     AddressFamily family) -> std::expected<std::vector<std::string>, std::string> {
        if (value) return ParseEchoUrlList(*value, family);
        return family == AddressFamily::kIpv4 ? DefaultEchoUrls() : DefaultIpv6EchoUrls();
      },
      .interfaceName = InterfaceNameProblem,
      .channel = ReadChannelSettings,
  };
}

std::unique_ptr<Sender> MakeSender(const Config& config, Logger& logger,
                                   const ChannelSeams& seams) {
  if (config.NotifyList.empty()) return nullptr;
  std::vector<Sender::Target> targets;
  for (const NotifyConfig& channel : config.NotifyList) {
    targets.push_back({.channel = MakeChannel(channel, seams),
                       .name = ChannelName(channel),
                       .events = {channel.Events[0], channel.Events[1], channel.Events[2]}});
  }
  return std::make_unique<Sender>(std::move(targets), HostName(), logger);
}

std::unique_ptr<Provider> MakeProvider(const Config& config, Logger& logger) {
  if (!config.LoginToken.empty()) return std::make_unique<DNSPod>(config.LoginToken, config.Token);
  return std::make_unique<DNSPodApi3>(config.SecretId, config.SecretKey,
                                      [&logger](std::string_view line) { logger.Log(line); });
}

Daemon::Daemon(Config config)
    : config_(std::move(config)),
      provider_(MakeProvider(config_, logger_)),
      echo_(config_.IpEchoUrls),
      ipv6Echo_(config_.Ipv6Interface.empty()
                    ? std::make_unique<EchoServices>(config_.Ipv6EchoUrls, HttpSettings{},
                                                     AddressFamily::kIpv6)
                    : nullptr),
      sender_(MakeSender(config_, logger_)),
      watcher_(config_,
               sender_
                   ? Watcher::EventSink([this](const NotifyEvent& event) { sender_->Send(event); })
                   : nullptr,
               [](const std::string& status) { NotifyStatus(status); }),
      updater_(
          config_, [this] { return echo_.GetPublicNetworkIp(); },
          [this](const std::string& lastPublished) -> std::expected<std::string, Error> {
            // The interface when one is named, else the echo services.
            if (ipv6Echo_) return ipv6Echo_->GetPublicNetworkIp();
            // Nothing published yet in this run: what the records held when
            // it started is the address to keep.
            return LookupInterfaceAddress(config_.Ipv6Interface,
                                          lastPublished.empty() ? keptAtStart() : lastPublished);
          },
          [this](const DomainConfig& entry, const std::string& address, const SetRequest& request) {
            return provider_->SetDdnsRecord(entry, address, request);
          },
          logger_, ScheduleClock{}, &watcher_) {
  if (sender_) sender_->Start();
}

const std::string& Daemon::keptAtStart() {
  // Overlapping cycles wait for the one listing rather than choose without it.
  std::call_once(startListing_,
                 [this] { keptAtStart_ = AddressKeptAtStart(*provider_, config_.DomainList); });
  return keptAtStart_;
}

void Daemon::Stop() {
  if (!sender_) return;
  watcher_.Stop();
  const std::size_t left = sender_->Flush(kStopDelivery);
  logger_.Log("korvu 停止，未送达的通知：" + std::to_string(left) + " 条\n");
}

void RunDaemon(const Config& config) {
  // Each cycle's thread holds a share of the daemon: it lives while the
  // schedule or any cycle still runs, whatever order they end in.
  auto daemon = std::make_shared<Daemon>(config);
  NotifyReady(StartingStatus(config));
  // The schedule's waits, cut into slices of half the watchdog's interval
  // when a watchdog watches korvu, with a keep-alive after each: the tick's
  // own keep-alive comes every 30 seconds, which a shorter WatchdogSec than
  // the unit's would not wait for.
  const std::optional<std::chrono::microseconds> watchdog = WatchdogInterval();
  ScheduleClock clock;
  clock.sleepUntil = [&watchdog](std::chrono::steady_clock::time_point until) {
    for (;;) {
      std::chrono::steady_clock::time_point slice = until;
      if (watchdog) slice = std::min(until, std::chrono::steady_clock::now() + *watchdog / 2);
      if (!SleepUnlessStopped(slice)) return false;
      if (slice == until) return true;
      NotifyWatchdog();
    }
  };
  RunSchedule(
      [daemon](std::chrono::steady_clock::time_point tick) { daemon->UpdateDdnsRecords(tick); },
      kPeriod, std::nullopt, clock, NotifyWatchdog);
  NotifyStopping();
  daemon->Stop();
  // Cycles still under way run on in detached threads: the process ends
  // without the exit handlers (OpenSSL's among them) that would pull their
  // libraries out from under them. The log lines are written already.
  std::_Exit(0);
}

}  // namespace korvu
