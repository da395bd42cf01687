#include "korvu/notify/watcher.h"

#include <algorithm>
#include <utility>

#include "korvu/ipv6_suffix.h"

namespace korvu {
namespace {

// More failing entries than this in one family are counted, not named, so
// that the status line stays one readable line.
constexpr int kNamedFailures = 2;

bool BeginsAccountPause(Failure failure) {
  return failure == Failure::kLoginRefused || failure == Failure::kBanned ||
         failure == Failure::kOverRate;
}

// Failures that only an answer of the API gives, after a login it accepted.
bool ProvesLogin(Failure failure) {
  return failure == Failure::kRecordNotFound || failure == Failure::kProviderError;
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

std::string Format(const std::tm& t, const char* format) {
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, format, &t);
  return std::string(text, n);
}

}  // namespace

Watcher::Watcher(const Config& config, EventSink events, StatusSink status,
                 std::function<Clock::time_point()> now, WallClock wallNow)
    : config_(config),
      events_(std::move(events)),
      status_(std::move(status)),
      now_(std::move(now)),
      wallNow_(std::move(wallNow)),
      entries_(config.DomainList.size()) {}

std::string Watcher::nameOf(std::size_t entry) const {
  const DomainConfig& e = config_.DomainList[entry];
  return e.Prefix + "." + e.Domain;
}

std::string Watcher::timeText(std::time_t when) const {
  return Format(LocalTime(when), "%Y/%m/%d %H:%M:%S");
}

void Watcher::emit(NotifyEvent event) {
  if (events_) events_(event);
}

void Watcher::AddressFound(RecordType type, const std::string& address) {
  const std::time_t now = wallNow_();
  std::lock_guard<std::mutex> lock(mutex_);
  FamilyWatch& f = family(type);
  if (f.lookupTold) {
    emit({.kind = EventKind::kRecovery,
          .subject = Subject::kLookup,
          .type = type,
          .address = address,
          .time = timeText(now)});
  }
  f.lookupFailing = false;
  f.lookupTold = false;
  f.address = address;
}

void Watcher::LookupFailed(RecordType type, bool logged) {
  const std::time_t now = wallNow_();
  std::lock_guard<std::mutex> lock(mutex_);
  FamilyWatch& f = family(type);
  if (!f.lookupFailing) {
    f.lookupFailing = true;
    f.lookupSince = now;
  }
  if (logged && !f.lookupTold) {
    f.lookupTold = true;
    emit({.kind = EventKind::kFailure,
          .subject = Subject::kLookup,
          .type = type,
          .failure = FailureCategory{FailureCategory::Kind::kLookupFailed, {}},
          .time = timeText(now)});
  }
}

void Watcher::accountAccepted(std::time_t now) {
  if (!accountRefused_) return;
  accountRefused_ = false;
  emit({.kind = EventKind::kRecovery, .subject = Subject::kAccount, .time = timeText(now)});
}

void Watcher::RecordSet(std::size_t entry, const std::string& address, bool changed,
                        const std::string& previous) {
  const std::time_t now = wallNow_();
  std::lock_guard<std::mutex> lock(mutex_);
  const RecordType type = config_.DomainList[entry].Type;
  EntryWatch& e = entries_[entry];
  accountAccepted(now);
  if (e.told) {
    hold({.kind = EventKind::kRecovery,
          .subject = Subject::kRecords,
          .type = type,
          .address = address,
          .records = {{nameOf(entry), address}},
          .time = timeText(now)});
  }
  e.address = address;
  e.failures = 0;
  e.told = false;
  FamilyWatch& f = family(type);
  // A change names the family's address, which a host behind the router
  // only takes the prefix of: its record's own address goes with its name.
  const bool host = config_.DomainList[entry].Ipv6Suffix.has_value();
  const std::string& familyAddress = host ? f.address : address;
  if (changed) {
    // A host's record held its own address, not the family's.
    const bool named = !host && !previous.empty();
    if (f.pending.empty()) {
      f.pendingOld = named ? previous : f.told;
    } else if (f.pendingOld.empty() && named) {
      f.pendingOld = previous;
    }
    f.pending[entry] = address;
    f.pendingAddress = familyAddress;
    f.changedThisCycle = true;
  } else if (f.told.empty()) {
    // What the records held at start is what the first change replaces.
    f.told = familyAddress;
  }
}

void Watcher::RecordFailed(std::size_t entry, const std::string& address, const SetError& error) {
  const std::time_t now = wallNow_();
  std::lock_guard<std::mutex> lock(mutex_);
  const Failure failure = error.failure();
  // The account's pause holds: its own event covers every entry.
  if (failure == Failure::kPaused) return;
  if (BeginsAccountPause(failure)) {
    if (!accountRefused_) {
      accountRefused_ = true;
      accountSince_ = now;
      accountFailure_ = FailureCategory::Of(error);
      emit({.kind = EventKind::kFailure,
            .subject = Subject::kAccount,
            .failure = accountFailure_,
            .time = timeText(now)});
    }
    return;
  }
  if (ProvesLogin(failure)) accountAccepted(now);
  EntryWatch& e = entries_[entry];
  if (e.failures++ == 0) e.since = now;
  e.last = FailureCategory::Of(error);
  if (e.failures >= kEntryFailures && !e.told) {
    e.told = true;
    hold({.kind = EventKind::kFailure,
          .subject = Subject::kRecords,
          .type = config_.DomainList[entry].Type,
          .address = address,
          .records = {{nameOf(entry), address}},
          .failure = e.last,
          .time = timeText(now)});
  }
}

void Watcher::hold(NotifyEvent event) {
  for (NotifyEvent& held : held_) {
    if (held.kind == event.kind && held.subject == event.subject && held.type == event.type &&
        held.failure == event.failure) {
      held.records.insert(held.records.end(), event.records.begin(), event.records.end());
      return;
    }
  }
  held_.push_back(std::move(event));
}

void Watcher::flushChanges(RecordType type, Clock::time_point now, std::time_t wallNow,
                           bool atStop) {
  FamilyWatch& f = family(type);
  if (f.changedThisCycle) {
    f.changedThisCycle = false;
    ++f.pendingCycles;
  }
  if (f.pending.empty()) return;
  // A line that flaps must not flood: the window's changes wait for its end,
  // or for korvu's, which would otherwise leave them untold.
  if (!atStop && f.lastChange && now - *f.lastChange < kChangeWindow) return;
  NotifyEvent event{.kind = EventKind::kChange,
                    .subject = Subject::kRecords,
                    .type = type,
                    .address = f.pendingAddress,
                    .old = f.pendingOld == f.pendingAddress ? "" : f.pendingOld,
                    .time = timeText(wallNow),
                    .merged = f.pendingCycles};
  for (const auto& [entry, address] : f.pending) event.records.emplace_back(nameOf(entry), address);
  emit(std::move(event));
  f.told = f.pendingAddress;
  f.pendingOld.clear();
  f.pending.clear();
  f.pendingCycles = 0;
  f.lastChange = now;
}

void Watcher::CycleEnded() {
  const Clock::time_point now = now_();
  const std::time_t wallNow = wallNow_();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (NotifyEvent& event : held_) emit(std::move(event));
    held_.clear();
    flushChanges(RecordType::kA, now, wallNow);
    flushChanges(RecordType::kAaaa, now, wallNow);
    checked_ = wallNow;
  }
  line = StatusLine();
  if (status_) status_(line);
}

void Watcher::Stop() {
  const Clock::time_point now = now_();
  const std::time_t wallNow = wallNow_();
  std::lock_guard<std::mutex> lock(mutex_);
  for (NotifyEvent& event : held_) emit(std::move(event));
  held_.clear();
  flushChanges(RecordType::kA, now, wallNow, true);
  flushChanges(RecordType::kAaaa, now, wallNow, true);
}

std::string Watcher::StatusLine() const {
  const std::time_t wallNow = wallNow_();
  const std::tm today = LocalTime(wallNow);
  // A time of today as hh:mm:ss, an earlier one with its date.
  auto at = [&today](std::time_t when) {
    const std::tm t = LocalTime(when);
    const bool sameDay = t.tm_year == today.tm_year && t.tm_yday == today.tm_yday;
    return Format(t, sameDay ? "%H:%M:%S" : "%m/%d %H:%M:%S");
  };
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> parts;
  if (accountRefused_) {
    parts.push_back("DNSPod " + accountFailure_.Name() + " since " + at(accountSince_) +
                    ", requests paused");
  }
  for (RecordType type : {RecordType::kA, RecordType::kAaaa}) {
    const FamilyWatch& f = type == RecordType::kA ? ipv4_ : ipv6_;
    const std::string typeName = RecordTypeName(type);
    std::vector<std::size_t> failing;
    int holding = 0;
    bool any = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (config_.DomainList[i].Type != type) continue;
      any = true;
      if (entries_[i].failures > 0) failing.push_back(i);
      if (!f.address.empty() &&
          entries_[i].address == EntryAddress(config_.DomainList[i], f.address)) {
        ++holding;
      }
    }
    if (!any) continue;
    if (f.lookupFailing) {
      parts.push_back(typeName + " lookup failing since " + at(f.lookupSince));
      continue;
    }
    if (!f.address.empty()) {
      parts.push_back(typeName + " " + f.address + " (" + std::to_string(holding) +
                      (holding == 1 ? " record)" : " records)"));
    }
    if (failing.size() > static_cast<std::size_t>(kNamedFailures)) {
      std::time_t since = entries_[failing[0]].since;
      for (std::size_t i : failing) since = std::min(since, entries_[i].since);
      parts.push_back(std::to_string(failing.size()) + " " + typeName + " records failing since " +
                      at(since));
    } else {
      for (std::size_t i : failing) {
        parts.push_back(nameOf(i) + " " + typeName + " failing since " + at(entries_[i].since) +
                        ": " + entries_[i].last.Name());
      }
    }
  }
  if (checked_) parts.push_back("checked " + at(*checked_));
  std::string line;
  for (const std::string& part : parts) {
    if (!line.empty()) line += " · ";
    line += part;
  }
  return line;
}

}  // namespace korvu
