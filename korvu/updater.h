// The update cycle and its schedule: the work korvu does once it has a
// complete configuration.

#ifndef KORVU_UPDATER_H_
#define KORVU_UPDATER_H_

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvu/config.h"
#include "korvu/error.h"
#include "korvu/log.h"
#include "korvu/provider.h"

namespace korvu {

// Where a cycle gets the public address from (canonical text, never empty on
// success) and how it points one entry's record at it. The daemon wires these
// to the echo service and the DNSPod client; tests wire in fakes.
using AddressSource = std::function<std::expected<std::string, Error>()>;
using RecordSetter = std::function<std::expected<SetOutcome, Error>(const DomainConfig& entry,
                                                                    const std::string& address)>;

// The state that update cycles share. Thread-safe: overlapping cycles may run
// UpdateDdnsRecords at the same time.
class Updater {
 public:
  // `config`, `logger` and whatever the two functions use must outlive every
  // cycle.
  Updater(const Config& config, AddressSource getPublicNetworkIp, RecordSetter setDdnsRecord,
          Logger& logger);

  // One whole update cycle: looks up the public address and, for each entry
  // whose record has not yet been set to it, sets the record and logs the
  // outcome. When every entry already holds the address it logs the no-change
  // line. When the lookup fails it logs nothing, but for the 10th failed
  // lookup in a row and every 120th after it (5 minutes, then once an hour,
  // at one cycle every 30 seconds), which log the lookup's error.
  void UpdateDdnsRecords();

  // The address for which an entry's update last succeeded; empty at start.
  std::string LastPublicNetworkIp() const;

 private:
  const Config& config_;
  const AddressSource getPublicNetworkIp_;
  const RecordSetter setDdnsRecord_;
  Logger& logger_;

  // Guards the two members below. Never held across a network exchange or a
  // log write, so a slow provider never stalls an overlapping cycle.
  mutable std::mutex mutex_;
  std::string lastPublicNetworkIp;
  // Per entry of config_.DomainList, by position: the address its record was
  // last set to successfully. An entry that failed is tried again by the next
  // cycle, even when the address has not changed.
  std::vector<std::string> entryAddresses_;
  // Lookups that failed since the last one that found an address.
  long failedLookups_ = 0;
};

// The schedule's view of time: the steady clock and a sleep until a point on
// it. Tests hand in a clock of their own.
struct ScheduleClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::steady_clock::time_point)> sleepUntil =
      [](std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); };
};

// Runs `cycle` at once and then once per `period`, each run in a detached
// thread of its own, never waiting for one to end. Ticks fall at whole periods
// after the start, so a long cycle never shifts later ones. Like a periodic
// timer, it drops the ticks it missed: after waking late (the process was
// held), it starts one cycle and waits for the next whole period still
// ahead. Returns after `ticks` ticks; without a count it never returns.
void RunSchedule(const std::function<void()>& cycle, std::chrono::steady_clock::duration period,
                 std::optional<long> ticks = std::nullopt, const ScheduleClock& clock = {});

// The daemon proper: one provider client for the run (the token API's or
// API 3.0's, as the configuration's credential says), cycles every 30 seconds,
// log lines on standard error. Never returns.
[[noreturn]] void RunDaemon(const Config& config);

}  // namespace korvu

#endif  // KORVU_UPDATER_H_
