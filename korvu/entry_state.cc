#include "korvu/entry_state.h"

namespace korvu {

namespace {

// How far apart the two listings that show no record must be before one is
// made: the provider may leave a new record out of listings for this long.
constexpr auto kCreateAfter = std::chrono::seconds(30);
// The least time between two lines about one entry's missing record, or
// about its refused TTL.
constexpr auto kReminderAfter = std::chrono::hours(1);

}  // namespace

bool ReminderDue(const std::optional<EntryState::Clock::time_point>& last,
                 EntryState::Clock::time_point now) {
  return !last || now - *last >= kReminderAfter;
}

EntryRequest EntryRequest::Decide(EntryState& state, const DomainConfig& entry,
                                  Clock::time_point cycleStart) {
  EntryRequest decided;
  decided.request_.setTtl = !state.ttlRefused;
  decided.request_.createdId = state.createdId;
  decided.request_.create = entry.Create && !state.createSent && state.missingSince &&
                            cycleStart - *state.missingSince >= kCreateAfter;
  // Claimed now, so that an overlapping cycle never sends a second.
  if (decided.request_.create) state.createSent = true;
  decided.ttlLineDue_ = state.ttlRefused && ReminderDue(state.ttlLineAt, cycleStart);
  if (decided.ttlLineDue_) state.ttlLineAt = cycleStart;
  return decided;
}

void EntryRequest::DropTtl() {
  request_.setTtl = false;
  ttlLineDue_ = true;
}

void EntryRequest::Settle(EntryState& state, const std::expected<SetResult, SetError>& outcome,
                          Clock::time_point cycleStart) const {
  if (!request_.setTtl && !state.ttlRefused) {
    state.ttlRefused = true;
    state.ttlLineAt = cycleStart;
  }
  const bool created = outcome && outcome->outcome == SetOutcome::kCreated;
  const bool createFailed = !outcome && FailedWith(outcome.error(), kCreateFailed);
  // The claim is given back when no create went out after all (the record
  // was found, or the listing failed), or the provider refused it: only a
  // create without an answer that says may have made the record.
  if (request_.create && !created && !createFailed) {
    state.createSent = false;
  }
  if (created) state.createdId = outcome->createdId;
}

}  // namespace korvu
