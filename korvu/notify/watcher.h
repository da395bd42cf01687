// The daemon's watcher of its own cycles: it turns what they report into
// notifications (a change, a failure that lasts, the recovery that ends it)
// and into the one-line state that `systemctl status` shows.

#ifndef KORVU_NOTIFY_WATCHER_H_
#define KORVU_NOTIFY_WATCHER_H_

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvu/config.h"
#include "korvu/cycle_report.h"
#include "korvu/notify/event.h"

namespace korvu {

// Thread-safe, as a CycleReport must be. The sinks are called with the
// watcher's lock held, in the order of the events, and must not call back
// into it.
//
// - change: one event per family at the end of a cycle that set records to
//   a new address (a record set back by the hourly re-check counts), naming
//   each record set with its own address (a host behind the router holds
//   its own; the event's address is the family's). At most one per family
//   per 10 minutes: the changes of the cycles within that window are held
//   and merged into one event at the first cycle's end after it, with the
//   latest address.
// - failure: once per incident, never again while it lasts: an entry's
//   third failed cycle in a row; a family's lookups failing for 5 minutes
//   (the failed-lookup line); the provider's refusal that begins the
//   account's pause. Entries that fail because that pause holds count for
//   nothing: the account's event covers them.
// - recovery: the first success of the same entry, family or account after
//   its failure event.
// The entries' failures and recoveries wait for the cycle's end, where those
// of one family and one cause become one event naming every record, as
// changes are merged: a storm of failing entries is a message, not one a
// record.
class Watcher : public CycleReport {
 public:
  using Clock = std::chrono::steady_clock;
  using EventSink = std::function<void(const NotifyEvent&)>;
  using StatusSink = std::function<void(const std::string&)>;
  // The wall clock that events and the status line name times by.
  using WallClock = std::function<std::time_t()>;

  static constexpr auto kChangeWindow = std::chrono::minutes(10);
  static constexpr int kEntryFailures = 3;

  // `config` must outlive the watcher. `events` (none: no channels) takes
  // the notifications, `status` each cycle's status line. `now` is the
  // schedule's clock, on which the change window is timed.
  Watcher(
      const Config& config, EventSink events, StatusSink status,
      std::function<Clock::time_point()> now = Clock::now,
      WallClock wallNow = [] { return std::time(nullptr); });

  void AddressFound(RecordType type, const std::string& address) override;
  void LookupFailed(RecordType type, bool logged) override;
  void RecordSet(std::size_t entry, const std::string& address, bool changed,
                 const std::string& previous) override;
  void RecordFailed(std::size_t entry, const std::string& address, const SetError& error) override;
  void CycleEnded() override;

  // For a stop: what the watcher still holds goes to `events` now, a change
  // waiting for the end of its family's 10-minute window among it, so that
  // the sender can deliver it before korvu ends.
  void Stop();

  // The status line as of now, for example "A 203.0.113.7 (2 records) ·
  // AAAA 2001:db8::5 (1 record) · checked 12:00:30": each family's address
  // and how many records hold their own address of it. A failing lookup, a
  // failing entry or the account's pause shows instead, with since when.
  std::string StatusLine() const;

 private:
  struct EntryWatch {
    std::string address;   // the address the record last held; empty: unknown
    int failures = 0;      // cycles in a row
    std::time_t since{};   // the first of them
    FailureCategory last;  // the latest failure's category
    bool told = false;     // its failure event went out
  };
  struct FamilyWatch {
    std::string address;  // the last address found
    bool lookupFailing = false;
    std::time_t lookupSince{};
    bool lookupTold = false;
    // The changes not yet told, by entry, and their latest address.
    std::map<std::size_t, std::string> pending;
    std::string pendingAddress;
    // What the records held before the first of them: the provider's value
    // for a record of the family's address, else the last change event's.
    std::string pendingOld;
    bool changedThisCycle = false;
    int pendingCycles = 0;
    std::optional<Clock::time_point> lastChange;  // the last change event
    std::string told;                             // the address the last change event named
  };

  FamilyWatch& family(RecordType type) { return type == RecordType::kA ? ipv4_ : ipv6_; }
  std::string nameOf(std::size_t entry) const;
  std::string timeText(std::time_t when) const;
  void emit(NotifyEvent event);
  // The provider accepted a login: the account's incident, if any, ends.
  void accountAccepted(std::time_t now);
  // Emits the family's changes not yet told, unless its window still runs
  // and `atStop` is false.
  void flushChanges(RecordType type, Clock::time_point now, std::time_t wallNow,
                    bool atStop = false);
  // Keeps an entry's failure or recovery for the cycle's end, merged into
  // the one of its family and cause.
  void hold(NotifyEvent event);

  const Config& config_;
  const EventSink events_;
  const StatusSink status_;
  const std::function<Clock::time_point()> now_;
  const WallClock wallNow_;

  // Guards everything below. Never held across anything slow: the sinks
  // queue or write at once.
  mutable std::mutex mutex_;
  std::vector<EntryWatch> entries_;  // one per DomainList entry
  FamilyWatch ipv4_;
  FamilyWatch ipv6_;
  bool accountRefused_ = false;
  std::time_t accountSince_{};
  FailureCategory accountFailure_;
  std::optional<std::time_t> checked_;  // the last cycle's end
  std::vector<NotifyEvent> held_;       // the entries' events not yet told
};

}  // namespace korvu

#endif  // KORVU_NOTIFY_WATCHER_H_
