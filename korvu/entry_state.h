// One entry's record as far as the update cycles know it, and the decision
// that each cycle's call for the entry takes from it: whether to make the
// record, and whether to send the entry's TTL.

#ifndef KORVU_ENTRY_STATE_H_
#define KORVU_ENTRY_STATE_H_

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "korvu/config.h"
#include "korvu/provider.h"

namespace korvu {

// What the cycles share about one entry's record. Plain data: whoever holds
// it guards it (the updater, under its lock).
struct EntryState {
  using Clock = std::chrono::steady_clock;

  // The entry's own address that the record was last set to, or found
  // holding; empty before the first success.
  std::string address;
  // The start of the cycle that last listed the record successfully, or
  // of the cycle that claimed its re-check; nothing: due at once.
  std::optional<Clock::time_point> listedAt;
  // The start of the cycle whose listing first showed no record of the
  // entry since one was last found; nothing while none such.
  std::optional<Clock::time_point> missingSince;
  // A create for the entry went out without an answer that says what came
  // of it, or a cycle is about to send one: there is never a second while
  // korvu runs. A create the provider refused gives it back.
  bool createSent = false;
  // The id of the record made, from the provider's answer.
  std::string createdId;
  // The provider refused the entry's TTL: it is never sent again.
  bool ttlRefused = false;
  // When the refused-TTL line and the missing-record line were last
  // logged (cycle starts).
  std::optional<Clock::time_point> ttlLineAt;
  std::optional<Clock::time_point> missingLineAt;
  // When the line of a refused listed TTL was last logged (a cycle start).
  std::optional<Clock::time_point> listedTtlLineAt;
  // When the line of a refused create was last logged (a cycle start).
  std::optional<Clock::time_point> createRefusedLineAt;
};

// True when a line about an entry (its missing record, its refused TTL) last
// logged at `last` may be logged again at `now`: at most once an hour.
bool ReminderDue(const std::optional<EntryState::Clock::time_point>& last,
                 EntryState::Clock::time_point now);

// What one cycle asks of the provider for one entry beyond the address, and
// whether it owes the refused-TTL line.
//
// The create rule: a record is made only for an entry with create = yes, once
// two listings by this process, at least 30 seconds apart (cycle starts), have
// shown none, and, once a create went out without an answer that says what
// came of it, never again while korvu runs. Decide claims the create in the
// state at once, so that an overlapping cycle never sends a second; Settle
// gives the claim back when no create went out after all (the record was
// found, or the listing failed) or the provider refused it (nothing was
// made), and keeps it for a create made or in doubt.
//
// The TTL rule: once the provider refused the entry's TTL it is never sent
// again. A call refused for its TTL goes again at once without it (DropTtl),
// and Settle keeps the refusal.
class EntryRequest {
 public:
  using Clock = EntryState::Clock;

  // The request of the cycle started at `cycleStart` for `entry`, whose
  // state is `state`; claims a create and the refused-TTL line in it. Like
  // Settle, called with `state` under its holder's lock.
  static EntryRequest Decide(EntryState& state, const DomainConfig& entry,
                             Clock::time_point cycleStart);

  const SetRequest& request() const { return request_; }
  // The refused-TTL line is to be logged with the entry's outcome.
  bool ttlLineDue() const { return ttlLineDue_; }

  // The provider refused the TTL the request sent: the next call goes
  // without it, and the refused-TTL line is owed.
  void DropTtl();

  // Keeps in `state` what the call came to, as far as the create and the
  // TTL go: the refusal of the TTL, the create's claim given back or kept,
  // the id of a record made.
  void Settle(EntryState& state, const std::expected<SetResult, SetError>& outcome,
              Clock::time_point cycleStart) const;

 private:
  SetRequest request_;
  bool ttlLineDue_ = false;
};

}  // namespace korvu

#endif  // KORVU_ENTRY_STATE_H_
