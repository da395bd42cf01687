#include "korvu/updater.h"

#include <system_error>
#include <thread>

#include "korvu/dnspod.h"
#include "korvu/http.h"

namespace korvu {

namespace {

constexpr std::chrono::seconds kPeriod(30);

std::string EntryLine(const std::string& address, const DomainConfig& entry, bool ok) {
  return "公网IP：" + address + "，域名记录：" + entry.Prefix + "." + entry.Domain +
         (ok ? "，刷新成功\n" : "，刷新失败\n");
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
  if (!found) return;
  const std::string& address = *found;

  std::vector<std::size_t> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    bool ok = !setDdnsRecord_(entry.Domain, entry.Prefix, address);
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
  static DNSPod client(config.LoginToken);
  static Updater updater(
      config, [] { return GetPublicNetworkIp(kIpEchoUrl); },
      [](const std::string& domain, const std::string& subDomain, const std::string& address) {
        return client.SetDdnsRecord(domain, subDomain, address);
      },
      logger);
  RunSchedule([] { updater.UpdateDdnsRecords(); }, kPeriod);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // not reached
}

}  // namespace korvu
