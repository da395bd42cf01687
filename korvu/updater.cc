#include "korvu/updater.h"

#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "korvu/dnspod.h"
#include "korvu/dnspod_api3.h"
#include "korvu/echo.h"
#include "korvu/http.h"

namespace korvu {

namespace {

constexpr std::chrono::seconds kPeriod(30);
// Failed lookups in a row that pass without a word (5 minutes of cycles), and
// how many more pass between two reminders while they go on (an hour).
constexpr long kSilentLookups = 10;
constexpr long kLookupsBetweenReminders = 120;

std::string EntryLine(const std::string& address, const DomainConfig& entry, bool ok) {
  return "公网IP：" + address + "，域名记录：" + entry.Prefix + "." + entry.Domain +
         (ok ? "，刷新成功\n" : "，刷新失败\n");
}

// The client of the API that the configuration's credential is for: the
// token API for a token, API 3.0 for an API key. Chosen once, at start.
std::unique_ptr<Provider> ChooseProvider(const Config& config, Logger& logger) {
  if (!config.LoginToken.empty()) return std::make_unique<DNSPod>(config.LoginToken, config.Token);
  return std::make_unique<DNSPodApi3>(config.SecretId, config.SecretKey,
                                      [&logger](std::string_view line) { logger.Log(line); });
}

}  // namespace

Updater::Updater(const Config& config, AddressSource getPublicNetworkIp, RecordSetter setDdnsRecord,
                 Logger& logger)
    : config_(config),
      getPublicNetworkIp_(std::move(getPublicNetworkIp)),
      setDdnsRecord_(std::move(setDdnsRecord)),
      logger_(logger),
      entryAddresses_(config.DomainList.size()) {}

void Updater::UpdateDdnsRecords() {
  std::expected<std::string, Error> found = getPublicNetworkIp_();
  if (!found) {
    bool say;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++failedLookups_;
      say = failedLookups_ >= kSilentLookups &&
            (failedLookups_ - kSilentLookups) % kLookupsBetweenReminders == 0;
    }
    // A daemon whose lookups fail for good (no route, TLS refused by an
    // intercepting proxy, the service gone) would otherwise show its banner
    // and then nothing, ever.
    if (say) logger_.Log("公网IP：获取失败，" + found.error().message() + "\n");
    return;
  }
  const std::string& address = *found;

  std::vector<std::size_t> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failedLookups_ = 0;
    for (std::size_t i = 0; i < entryAddresses_.size(); ++i) {
      if (entryAddresses_[i] != address) pending.push_back(i);
    }
  }
  if (pending.empty()) {
    logger_.Log("公网IP：" + address + "，没有变化\n");
    return;
  }

  for (std::size_t i : pending) {
    const DomainConfig& entry = config_.DomainList[i];
    // The reason stays unsaid: it may hold whatever the provider answered.
    bool ok = setDdnsRecord_(entry, address).has_value();
    logger_.Log(EntryLine(address, entry, ok));
    if (ok) {
      std::lock_guard<std::mutex> lock(mutex_);
      entryAddresses_[i] = address;
      lastPublicNetworkIp = address;
    }
  }
}

std::string Updater::LastPublicNetworkIp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastPublicNetworkIp;
}

void RunSchedule(const std::function<void()>& cycle, std::chrono::steady_clock::duration period,
                 std::optional<long> ticks, const ScheduleClock& clock) {
  auto start = [&cycle] {
    try {
      std::thread(cycle).detach();
    } catch (const std::system_error&) {
      // No thread to be had (the system is out of them): this tick is lost,
      // the next one tries again.
    }
  };
  start();
  auto next = clock.now() + period;
  for (long tick = 1; !ticks || tick <= *ticks; ++tick) {
    clock.sleepUntil(next);
    start();
    // A wake later than a whole period (SIGSTOP, a paused machine) would
    // otherwise find every missed tick due at once, each starting a cycle
    // that sends the same requests.
    const auto now = clock.now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

void RunDaemon(const Config& config) {
  // All of these live until the process ends, as the detached cycles need.
  static Logger logger;
  static const std::unique_ptr<Provider> client = ChooseProvider(config, logger);
  static EchoServices echo(config.IpEchoUrls);
  static Updater updater(
      config, [] { return echo.GetPublicNetworkIp(); },
      [](const DomainConfig& entry, const std::string& address) {
        return client->SetDdnsRecord(entry, address);
      },
      logger);
  RunSchedule([] { updater.UpdateDdnsRecords(); }, kPeriod);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // not reached
}

}  // namespace korvu
