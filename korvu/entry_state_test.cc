#include "korvu/entry_state.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// When a cycle asks for a create, case by case; and a cycle that decides
// while another's create is out (overlapping cycles) never asks for a second.
TEST(EntryRequestTest, ACreateIsAskedOnceTheRecordIsMissingThirtySeconds) {
  using std::chrono::milliseconds;
  const EntryState::Clock::time_point now = EntryState::Clock::time_point{} + std::chrono::hours(2);
  struct Case {
    const char* name;
    bool create;                             // the entry's create = yes
    std::optional<milliseconds> missingFor;  // since a listing first showed none
    bool sentBefore;                         // a create went out in an earlier cycle
    bool asked;
  };
  const Case cases[] = {
      {"without create = yes", false, milliseconds(60000), false, false},
      {"never found missing", true, std::nullopt, false, false},
      {"missing for 29.999 s", true, milliseconds(29999), false, false},
      {"missing for 30 s", true, milliseconds(30000), false, true},
      {"a create went out before", true, milliseconds(60000), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DomainConfig entry{"example.com", "nas"};
    entry.Create = c.create;
    EntryState state;
    state.createSent = c.sentBefore;
    if (c.missingFor) state.missingSince = now - *c.missingFor;
    EXPECT_EQ(EntryRequest::Decide(state, entry, now).request().create, c.asked);
    EXPECT_EQ(state.createSent, c.sentBefore || c.asked);
    EXPECT_FALSE(EntryRequest::Decide(state, entry, now).request().create);
  }
}

// A create that was asked for: the claim stays once the create went out,
// whatever it came to, and is given back when it did not go out.
TEST(EntryRequestTest, TheClaimIsGivenBackOnlyWhenNoCreateWentOut) {
  const EntryState::Clock::time_point now = EntryState::Clock::time_point{} + std::chrono::hours(2);
  struct Case {
    const char* name;
    std::expected<SetResult, SetError> outcome;
    bool kept;
    std::string createdId;
  };
  const Case cases[] = {
      {"made", SetResult(SetOutcome::kCreated, "101"), true, "101"},
      {"the create failed", std::unexpected(SetError(Error("create record error"))), true, ""},
      {"the create refused",
       std::unexpected(SetError(Error("create refused"), Failure::kProviderError, "500025")), false,
       ""},
      {"the record found holding the address", SetOutcome::kAlreadyHeld, false, ""},
      {"the record found and changed", SetOutcome::kUpdated, false, ""},
      {"the listing failed", std::unexpected(SetError(Error("time-out"))), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DomainConfig entry{"example.com", "nas"};
    entry.Create = true;
    EntryState state;
    state.missingSince = now - std::chrono::seconds(30);
    const EntryRequest ask = EntryRequest::Decide(state, entry, now);
    ASSERT_TRUE(ask.request().create);
    ask.Settle(state, c.outcome, now);
    EXPECT_EQ(state.createSent, c.kept);
    EXPECT_EQ(state.createdId, c.createdId);
  }
}

}  // namespace
}  // namespace korvu
