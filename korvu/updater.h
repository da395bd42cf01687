// The update cycle: the work korvu does at each tick of its schedule
// (korvu/schedule.h) once it has a complete configuration.

#ifndef KORVU_UPDATER_H_
#define KORVU_UPDATER_H_

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvu/address.h"
#include "korvu/config.h"
#include "korvu/cycle_report.h"
#include "korvu/entry_state.h"
#include "korvu/error.h"
#include "korvu/log.h"
#include "korvu/provider.h"
#include "korvu/schedule.h"

namespace korvu {

// Where a cycle gets the public address from (canonical text, never empty on
// success) and how it points one entry's record at it. The daemon wires these
// to the echo service and the DNSPod client; tests wire in fakes.
using AddressSource = std::function<std::expected<std::string, Error>()>;
// An IPv6 source given the family's address that its records were last set
// by (empty before the first success; for a host behind the router, the
// address whose prefix its record took), which the interface's address
// choice keeps while it stays usable. Echo services pay it no heed.
using KeepingAddressSource =
    std::function<std::expected<std::string, Error>(const std::string& lastPublished)>;
using RecordSetter = std::function<std::expected<SetResult, SetError>(
    const DomainConfig& entry, const std::string& address, const SetRequest& request)>;

// The state that update cycles share. Thread-safe: overlapping cycles may run
// UpdateDdnsRecords at the same time.
class Updater {
 public:
  using Clock = std::chrono::steady_clock;

  // `config`, `logger` and whatever the two functions use must outlive every
  // cycle. `clock.now` is the schedule's clock, on which the hourly re-checks
  // of the records are timed.
  Updater(const Config& config, AddressSource getPublicNetworkIp, RecordSetter setDdnsRecord,
          Logger& logger, const ScheduleClock& clock = {});
  // The same with a source of the IPv6 address, for the AAAA entries, and a
  // `report` (none: nobody watches) that hears what each cycle does and must
  // outlive every cycle.
  Updater(const Config& config, AddressSource getPublicNetworkIp,
          KeepingAddressSource getPublicIpv6, RecordSetter setDdnsRecord, Logger& logger,
          const ScheduleClock& clock = {}, CycleReport* report = nullptr);

  // One whole update cycle: the IPv4 part (the A entries, in file order, with
  // the IPv4 address), then the IPv6 part (the AAAA entries, with the IPv6
  // address). A family without entries is never looked up, and a failed
  // lookup of one family never stops the other's part. Each part, on its own
  // (its own last address and failed-lookup count): looks up the family's
  // address once and, for each entry whose record has not yet been set to
  // its own address, sets the record and logs the outcome with that address.
  // An entry's own address is the family's, or for an entry with an
  // ipv6_suffix the family's upper 64 bits joined with the suffix
  // (EntryAddress): a new prefix moves every such entry in the same cycle.
  // An entry whose record was last listed an hour or more before the cycle
  // started is listed again even when the address has not changed, so that
  // a record changed behind korvu's back is set back: a repaired record logs
  // the success line, a failed re-check the failure line (and is tried again
  // next cycle), and a record that still holds its address logs nothing.
  // When every entry holds its address it logs the no-change line for each
  // address the entries hold (entries that share one, one line). When the lookup fails it logs
  // nothing, but for the 10th failed lookup in a row and every 120th after
  // it (5 minutes, then once an hour, at one cycle every 30 seconds), which
  // log the lookup's error. The report hears each lookup's and each entry's
  // outcome (with the entry's own address) as it comes, and the cycle's end.
  //
  // A record that does not exist fails its entry; without `create` a line
  // says so (at most once an hour per entry). With it, the record is made
  // once two listings by this process, at least 30 seconds apart (cycle
  // starts), have shown none: a record made just before a restart, which the
  // provider may leave out of listings for up to 30 seconds, shows by the
  // second. A create the provider refuses (an error code) is an ordinary
  // failure, sent again at a later cycle by the same rule, and the refusal
  // is logged at most once an hour; once a create went out without an
  // answer that says what came of it, none is sent again while korvu runs.
  // The creation line says that a record was made. A TTL the
  // provider refuses is logged (again once an hour) and never sent again:
  // the entry is set at once without it, and keeps the listed TTL. A listed
  // TTL that korvu only sent back and the provider refused (SetResult) has
  // the value set alone, and is logged with the TTL the record holds
  // afterwards, again at most once an hour.
  //
  // `tick` is the time the schedule started the cycle for (RunSchedule), on
  // the updater's clock; without it, the clock's time now. Cycles timed by
  // their ticks lie whole periods apart, however late each thread began, so
  // that the second of two cycles 30 seconds apart always finds the first
  // listing old enough, and the hourly re-check falls on the 120th cycle.
  void UpdateDdnsRecords(std::optional<Clock::time_point> tick = std::nullopt);

  // The address of `family` for which an entry's update last succeeded (the
  // family's address as looked up, never a suffixed entry's own); empty at
  // start.
  std::string LastPublicNetworkIp(AddressFamily family = AddressFamily::kIpv4) const;

 private:
  // The entries of one address family and what the cycles share about them.
  // A cycle runs each family's part on its own, with that family's address.
  struct FamilyPart {
    RecordType type = RecordType::kA;
    KeepingAddressSource lookup;
    // Positions in config_.DomainList, in file order.
    std::vector<std::size_t> entries;
    // The members below are guarded by mutex_.
    std::vector<EntryState> states;  // one for each of `entries`
    std::string lastPublished;       // the family's address of the last success
    long failedLookups = 0;          // in a row, since the last address found
  };

  // An entry that a cycle sets: its position in FamilyPart::entries, and
  // whether its record should hold the address already (a re-check).
  struct Pending {
    std::size_t at;
    bool recheck;
  };

  FamilyPart MakePart(RecordType type, KeepingAddressSource lookup) const;
  // One family's part of a cycle (UpdateDdnsRecords), in the steps below.
  void RunPart(FamilyPart& part, Clock::time_point cycleStart);
  // The family's address, or nothing when the lookup failed. A failure is
  // counted and, at the 10th in a row and every 120th after it, logged; the
  // report hears either outcome.
  std::optional<std::string> LookUp(FamilyPart& part);
  // The entries to set, given each one's own address (`targets`, one for
  // each of part.entries): those whose record was not yet set to it, and
  // those due for the hourly re-check, which are claimed for this cycle.
  // The address was found, so it also ends the run of failed lookups.
  std::vector<Pending> ChoosePending(FamilyPart& part, const std::vector<std::string>& targets,
                                     Clock::time_point cycleStart);
  // Sets one entry's record to `target` (`address`: the family's), logs the
  // outcome, tells the report and keeps it; true when the entry's own line
  // was logged. The lock is taken around the decision and the keeping only.
  bool UpdateEntry(FamilyPart& part, const Pending& p, const std::string& target,
                   const std::string& address, Clock::time_point cycleStart);
  // The setter's call as `ask` requests; a TTL the provider refuses is
  // dropped from `ask` and the call made again at once without it.
  std::expected<SetResult, SetError> SetRecord(const DomainConfig& entry, const std::string& target,
                                               EntryRequest& ask) const;
  // Logs the outcome of the entry at `index` in config_.DomainList (nothing
  // for a re-checked record that held its address) and the refused-TTL line
  // when due, and tells the report; true when the entry's line was logged.
  bool TellOutcome(std::size_t index, const std::string& target, bool recheck, bool ttlLineDue,
                   const std::expected<SetResult, SetError>& outcome) const;
  // The no-change line for each address the records hold, once however many
  // entries share it (the family's own address for plain entries, each
  // host's for the hosts behind the router).
  void LogUnchanged(const std::vector<std::string>& targets) const;

  const Config& config_;
  const RecordSetter setDdnsRecord_;
  Logger& logger_;
  const std::function<Clock::time_point()> now_;
  CycleReport* const report_;

  // Guards the state of every part. Never held across a network exchange or
  // a log write, so a slow provider never stalls an overlapping cycle.
  mutable std::mutex mutex_;
  FamilyPart ipv4_;
  FamilyPart ipv6_;
};

}  // namespace korvu

#endif  // KORVU_UPDATER_H_
