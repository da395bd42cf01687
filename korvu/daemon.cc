#include "korvu/daemon.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korvu/dnspod.h"
#include "korvu/dnspod_api3.h"
#include "korvu/interface_address.h"
#include "korvu/kept_at_start.h"

namespace korvu {
namespace {

constexpr std::chrono::seconds kPeriod(30);

}  // namespace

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
          logger_) {}

const std::string& Daemon::keptAtStart() {
  // Overlapping cycles wait for the one listing rather than choose without it.
  std::call_once(startListing_, [this] {
    std::vector<DomainConfig> entries;
    for (const DomainConfig& entry : config_.DomainList) {
      if (entry.Type == RecordType::kAaaa) entries.push_back(entry);
    }
    keptAtStart_ = AddressHeldByAll(*provider_, entries);
  });
  return keptAtStart_;
}

void RunDaemon(const Config& config) {
  // Each cycle's thread holds a share of the daemon: it lives while the
  // schedule or any cycle still runs, whatever order they end in.
  auto daemon = std::make_shared<Daemon>(config);
  RunSchedule(
      [daemon](std::chrono::steady_clock::time_point tick) { daemon->UpdateDdnsRecords(tick); },
      kPeriod);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // not reached
}

}  // namespace korvu
