#include "korvu/updater.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "korvu/cycle_lines.h"
#include "korvu/entry_state.h"
#include "korvu/ipv6_suffix.h"

namespace korvu {

namespace {

// Failed lookups in a row that pass without a word (5 minutes of cycles), and
// how many more pass between two reminders while they go on (an hour).
constexpr long kSilentLookups = 10;
constexpr long kLookupsBetweenReminders = 120;
// How long a record goes unlisted at most (and one cycle more): a record
// edited by hand, restored from a backup or changed by another tool is set
// back within this time. One listing per entry an hour keeps far below the
// provider's limits.
constexpr auto kRecheckAfter = std::chrono::hours(1);

}  // namespace

Updater::Updater(const Config& config, AddressSource getPublicNetworkIp, RecordSetter setDdnsRecord,
                 Logger& logger, const ScheduleClock& clock)
    : Updater(config, std::move(getPublicNetworkIp), nullptr, std::move(setDdnsRecord), logger,
              clock) {}

Updater::Updater(const Config& config, AddressSource getPublicNetworkIp,
                 KeepingAddressSource getPublicIpv6, RecordSetter setDdnsRecord, Logger& logger,
                 const ScheduleClock& clock, CycleReport* report)
    : config_(config),
      setDdnsRecord_(std::move(setDdnsRecord)),
      logger_(logger),
      now_(clock.now),
      report_(report),
      ipv4_(MakePart(RecordType::kA, [lookup = std::move(getPublicNetworkIp)](
                                         const std::string&) { return lookup(); })),
      ipv6_(MakePart(RecordType::kAaaa, std::move(getPublicIpv6))) {}

Updater::FamilyPart Updater::MakePart(RecordType type, KeepingAddressSource lookup) const {
  FamilyPart part;
  part.type = type;
  part.lookup = std::move(lookup);
  for (std::size_t i = 0; i < config_.DomainList.size(); ++i) {
    if (config_.DomainList[i].Type == type) part.entries.push_back(i);
  }
  part.states.resize(part.entries.size());
  return part;
}

void Updater::UpdateDdnsRecords(std::optional<Clock::time_point> tick) {
  const Clock::time_point cycleStart = tick ? *tick : now_();
  // A family that no entry needs is never asked for: an A-only file never
  // looks up IPv6, and the reverse.
  for (FamilyPart* part : {&ipv4_, &ipv6_}) {
    if (!part->entries.empty()) RunPart(*part, cycleStart);
  }
  if (report_) report_->CycleEnded();
}

void Updater::RunPart(FamilyPart& part, Clock::time_point cycleStart) {
  std::string lastPublished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastPublished = part.lastPublished;
  }
  std::expected<std::string, Error> found =
      part.lookup ? part.lookup(lastPublished)
                  : std::unexpected(Error("no source of the family's address"));
  if (!found) {
    bool say;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++part.failedLookups;
      say = part.failedLookups >= kSilentLookups &&
            (part.failedLookups - kSilentLookups) % kLookupsBetweenReminders == 0;
    }
    // A daemon whose lookups fail for good (no route, TLS refused by an
    // intercepting proxy, the service gone) would otherwise show its banner
    // and then nothing, ever.
    if (say) logger_.Log(LookupFailedLine(found.error().message()));
    if (report_) report_->LookupFailed(part.type, say);
    return;
  }
  // The family's address, and what each entry's record is to hold: the same,
  // or for a host behind the router its suffix joined to that prefix.
  const std::string& address = *found;
  if (report_) report_->AddressFound(part.type, address);
  std::vector<std::string> targets;
  targets.reserve(part.entries.size());
  for (std::size_t at : part.entries)
    targets.push_back(EntryAddress(config_.DomainList[at], address));

  struct Pending {
    std::size_t at;  // in part.entries
    bool recheck;    // the record should hold the address already
  };
  std::vector<Pending> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    part.failedLookups = 0;
    for (std::size_t k = 0; k < part.states.size(); ++k) {
      EntryState& state = part.states[k];
      if (state.address != targets[k]) {
        pending.push_back({k, false});
      } else if (!state.listedAt || cycleStart - *state.listedAt >= kRecheckAfter) {
        // Claimed now, so that an overlapping cycle does not list it too.
        state.listedAt = cycleStart;
        pending.push_back({k, true});
      }
    }
  }

  bool said = false;
  for (const Pending& p : pending) {
    const DomainConfig& entry = config_.DomainList[part.entries[p.at]];
    const std::string& target = targets[p.at];
    EntryRequest ask;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ask = EntryRequest::Decide(part.states[p.at], entry, cycleStart);
    }
    // The reason stays unsaid: it may hold whatever the provider answered.
    std::expected<SetResult, SetError> outcome = setDdnsRecord_(entry, target, ask.request());
    if (!outcome && ask.request().setTtl && FailedWith(outcome.error(), kTtlRefused)) {
      // Nothing was changed or made: at once again, keeping the listed TTL.
      ask.DropTtl();
      outcome = setDdnsRecord_(entry, target, ask.request());
    }
    const bool created = outcome && outcome->outcome == SetOutcome::kCreated;
    // A record that still holds the address is no news.
    if (created) {
      logger_.Log(CreatedLine(target, entry));
      said = true;
    } else if (!(p.recheck && outcome && outcome->outcome == SetOutcome::kAlreadyHeld)) {
      logger_.Log(EntryLine(target, entry, outcome.has_value()));
      said = true;
    }
    if (ask.ttlLineDue()) logger_.Log(TtlRefusedLine(entry));
    if (report_ && outcome) {
      report_->RecordSet(part.entries[p.at], target, outcome->outcome != SetOutcome::kAlreadyHeld);
    } else if (report_) {
      report_->RecordFailed(part.entries[p.at], target, outcome.error());
    }
    const bool missing = !outcome && FailedWith(outcome.error(), kRecordNotFound);

    bool missingLineDue = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EntryState& state = part.states[p.at];
      ask.Settle(state, outcome, cycleStart);
      if (outcome) {
        state.address = target;
        state.listedAt = cycleStart;
        state.missingSince.reset();
        // The family's address, never a host's: the interface keeps it.
        part.lastPublished = address;
      } else {
        if (p.recheck && state.listedAt == cycleStart) {
          state.listedAt.reset();  // tried again next cycle, like any failed entry
        }
        if (missing && !state.missingSince) state.missingSince = cycleStart;
      }
      if (missing && !entry.Create && ReminderDue(state.missingLineAt, cycleStart)) {
        state.missingLineAt = cycleStart;
        missingLineDue = true;
      }
    }
    if (missingLineDue) logger_.Log(MissingLine(entry));
  }
  if (said) return;
  // Nothing to do: the no-change line for each address the records hold,
  // once however many entries share it (the family's own address for plain
  // entries, each host's for the hosts behind the router).
  std::vector<std::string_view> told;
  for (const std::string& target : targets) {
    if (std::find(told.begin(), told.end(), target) != told.end()) continue;
    told.push_back(target);
    logger_.Log(UnchangedLine(target));
  }
}

std::string Updater::LastPublicNetworkIp(AddressFamily family) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return family == AddressFamily::kIpv4 ? ipv4_.lastPublished : ipv6_.lastPublished;
}

void RunSchedule(const std::function<void(std::chrono::steady_clock::time_point tick)>& cycle,
                 std::chrono::steady_clock::duration period, std::optional<long> ticks,
                 const ScheduleClock& clock, const std::function<void()>& onTick) {
  auto start = [&cycle, &onTick](std::chrono::steady_clock::time_point due) {
    if (onTick) onTick();
    try {
      std::thread(cycle, due).detach();
    } catch (const std::system_error&) {
      // No thread to be had (the system is out of them): this tick is lost,
      // the next one tries again.
    }
  };
  auto next = clock.now();
  start(next);
  next += period;
  for (long tick = 1; !ticks || tick <= *ticks; ++tick) {
    clock.sleepUntil(next);
    start(next);
    // A wake later than a whole period (SIGSTOP, a paused machine) would
    // otherwise find every missed tick due at once, each starting a cycle
    // that sends the same requests.
    const auto now = clock.now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

void RunSchedule(const std::function<void()>& cycle, std::chrono::steady_clock::duration period,
                 std::optional<long> ticks, const ScheduleClock& clock,
                 const std::function<void()>& onTick) {
  RunSchedule([cycle](std::chrono::steady_clock::time_point) { cycle(); }, period, ticks, clock,
              onTick);
}

}  // namespace korvu
