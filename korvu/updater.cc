#include "korvu/updater.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "korvu/address.h"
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

// Keeps in `state` what setting the entry's record to `target` showed of the
// record: the address it holds, when it was listed, since when it is
// missing. True when the missing-record line is due. Called with the
// updater's lock held.
bool KeepListing(EntryState& state, const DomainConfig& entry, bool recheck,
                 const std::string& target, const std::expected<SetResult, SetError>& outcome,
                 std::chrono::steady_clock::time_point cycleStart) {
  const bool missing = !outcome && FailedWith(outcome.error(), kRecordNotFound);
  if (outcome) {
    state.address = target;
    state.listedAt = cycleStart;
    state.missingSince.reset();
  } else {
    if (recheck && state.listedAt == cycleStart) {
      state.listedAt.reset();  // tried again next cycle, like any failed entry
    }
    if (missing && !state.missingSince) state.missingSince = cycleStart;
  }
  if (missing && !entry.Create && ReminderDue(state.missingLineAt, cycleStart)) {
    state.missingLineAt = cycleStart;
    return true;
  }
  return false;
}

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
  const std::optional<std::string> address = LookUp(part);
  if (!address) return;
  // What each entry's record is to hold: the family's address, or for a host
  // behind the router its suffix joined to that prefix.
  std::vector<std::string> targets;
  targets.reserve(part.entries.size());
  for (std::size_t at : part.entries)
    targets.push_back(EntryAddress(config_.DomainList[at], *address));

  bool said = false;
  for (const Pending& p : ChoosePending(part, targets, cycleStart)) {
    if (UpdateEntry(part, p, targets[p.at], *address, cycleStart)) said = true;
  }
  if (!said) LogUnchanged(targets);
}

std::optional<std::string> Updater::LookUp(FamilyPart& part) {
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
    return std::nullopt;
  }
  if (report_) report_->AddressFound(part.type, *found);
  return std::move(*found);
}

std::vector<Updater::Pending> Updater::ChoosePending(FamilyPart& part,
                                                     const std::vector<std::string>& targets,
                                                     Clock::time_point cycleStart) {
  std::vector<Pending> pending;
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
  return pending;
}

bool Updater::UpdateEntry(FamilyPart& part, const Pending& p, const std::string& target,
                          const std::string& address, Clock::time_point cycleStart) {
  const std::size_t index = part.entries[p.at];
  const DomainConfig& entry = config_.DomainList[index];
  EntryRequest ask;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ask = EntryRequest::Decide(part.states[p.at], entry, cycleStart);
  }
  const std::expected<SetResult, SetError> outcome = SetRecord(entry, target, ask);
  const bool said = TellOutcome(index, target, p.recheck, ask.ttlLineDue(), outcome);

  bool missingLineDue;
  bool refusalLineDue = false;
  bool listedTtlLineDue = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EntryState& state = part.states[p.at];
    ask.Settle(state, outcome, cycleStart);
    missingLineDue = KeepListing(state, entry, p.recheck, target, outcome, cycleStart);
    // Every cycle may be refused alike (a quota, the rate): said hourly.
    if (!outcome && FailedWith(outcome.error(), kCreateRefused) &&
        ReminderDue(state.createRefusedLineAt, cycleStart)) {
      state.createRefusedLineAt = cycleStart;
      refusalLineDue = true;
    }
    if (outcome && !outcome->refusedTtl.empty() && ReminderDue(state.listedTtlLineAt, cycleStart)) {
      state.listedTtlLineAt = cycleStart;
      listedTtlLineDue = true;
    }
    // The family's address, never a host's: the interface keeps it.
    if (outcome) part.lastPublished = address;
  }
  if (missingLineDue) logger_.Log(MissingLine(entry));
  if (refusalLineDue) logger_.Log(CreateRefusedLine(entry, outcome.error()));
  if (listedTtlLineDue) {
    logger_.Log(ListedTtlRefusedLine(entry, outcome->refusedTtl, outcome->heldTtl));
  }
  return said;
}

std::expected<SetResult, SetError> Updater::SetRecord(const DomainConfig& entry,
                                                      const std::string& target,
                                                      EntryRequest& ask) const {
  std::expected<SetResult, SetError> outcome = setDdnsRecord_(entry, target, ask.request());
  if (!outcome && ask.request().setTtl && FailedWith(outcome.error(), kTtlRefused)) {
    // Nothing was changed or made: at once again, keeping the listed TTL.
    ask.DropTtl();
    outcome = setDdnsRecord_(entry, target, ask.request());
  }
  return outcome;
}

bool Updater::TellOutcome(std::size_t index, const std::string& target, bool recheck,
                          bool ttlLineDue,
                          const std::expected<SetResult, SetError>& outcome) const {
  const DomainConfig& entry = config_.DomainList[index];
  bool said = false;
  // A record that still holds the address is no news.
  if (outcome && outcome->outcome == SetOutcome::kCreated) {
    logger_.Log(CreatedLine(target, entry));
    said = true;
  } else if (!(recheck && outcome && outcome->outcome == SetOutcome::kAlreadyHeld)) {
    logger_.Log(EntryLine(target, entry, outcome.has_value()));
    said = true;
  }
  if (ttlLineDue) logger_.Log(TtlRefusedLine(entry));
  if (report_ && outcome) {
    // An unreadable value names nothing rather than something wrong.
    const std::string previous = CanonicalAddress(outcome->previous).value_or("");
    report_->RecordSet(index, target, outcome->outcome != SetOutcome::kAlreadyHeld, previous);
  } else if (report_) {
    report_->RecordFailed(index, target, outcome.error());
  }
  return said;
}

void Updater::LogUnchanged(const std::vector<std::string>& targets) const {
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

}  // namespace korvu
