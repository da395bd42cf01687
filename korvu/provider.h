// What korvu needs of a DNS provider, and nothing more: point one entry's
// record at an address, making it when asked, and, once at start, read what a
// record holds. Which provider API is behind it is chosen once at start, from
// the configuration.

#ifndef KORVU_PROVIDER_H_
#define KORVU_PROVIDER_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "korvu/config.h"
#include "korvu/error.h"

namespace korvu {

// What setting a record came to, when it succeeded.
enum class SetOutcome {
  kUpdated,      // the provider was asked to change the record, and did
  kAlreadyHeld,  // the record already held the address (and TTL): nothing was sent
  kCreated,      // the record did not exist and the provider made it
};

// What the cycle asks of one call beyond the entry and the address. The
// cycle keeps these across calls; a client remembers nothing of an entry.
struct SetRequest {
  // Make the record when the listing shows none of the entry's. The cycle
  // asks only when that cannot make a second record.
  bool create = false;
  // Give the record the entry's TTL, when it names one. False once the
  // provider refused that TTL: the listed TTL stays, and a record that is
  // made gets the TTL a client gives records made for entries without one.
  bool setTtl = true;
  // The id of the record this process made for the entry (SetResult), used
  // when a listing does not show that record yet; empty when none.
  std::string createdId = "";
};

// Why setting a record failed, in the terms the daemon's notifications and
// status use. Each client maps its provider's codes onto these in one place,
// beside the table that decides its pauses.
enum class Failure {
  kNetwork,         // no answer of the API: the exchange failed, or its reply was not the API's
  kLoginRefused,    // the login was refused: the account's pause began
  kBanned,          // logins are banned for a while: the account's pause began, an hour long
  kOverRate,        // over the API's rate: the account's pause began
  kPaused,          // not sent: the account's pause holds after one of the three above
  kKeyNotAllowed,   // the key may not touch the entry's domain: that domain alone pauses
  kRecordNotFound,  // the provider answered, and has no such record
  kProviderError,   // any other refusal of the provider; the error's code names it
};

// A failed SetDdnsRecord: the diagnostic text (Error) and what it means. An
// Error alone converts to a network failure, which is what the transport's
// errors are.
class SetError : public Error {
 public:
  SetError(Error error, Failure failure = Failure::kNetwork, std::string code = {})
      : Error(std::move(error)), failure_(failure), code_(std::move(code)) {}

  Failure failure() const { return failure_; }
  // The provider's code for kProviderError (and for the refusals), as it
  // sent it; empty otherwise.
  const std::string& code() const { return code_; }

 private:
  Failure failure_;
  std::string code_;
};

// A call's success.
struct SetResult {
  SetResult(SetOutcome outcome, std::string createdId = "")  // NOLINT: an outcome is a result
      : outcome(outcome), createdId(std::move(createdId)) {}

  SetOutcome outcome;
  // For kCreated: the new record's id from the provider's answer (empty when
  // the answer named none).
  std::string createdId;
  // For kUpdated: the value the record held before, as the provider listed
  // it (not canonicalised), so that a change can name the address it
  // replaced even at its first cycle.
  std::string previous = "";
  // For kUpdated: the record's own TTL, which korvu only sent back and the
  // provider refused (its plan's least rose since), so that the value was
  // set alone; and the TTL the record holds afterwards, as listed (empty
  // when that listing failed). Both empty otherwise.
  std::string refusedTtl = "";
  std::string heldTtl = "";

  bool operator==(const SetResult&) const = default;
};

// The failures the cycle tells apart, by their exact text; any other text is
// for diagnostics only.
// The listing (the domain's, or a domain without records) shows no record of
// the entry, and none was made.
inline constexpr std::string_view kRecordNotFound = "record not found";
// The provider refused the entry's own TTL (below the least its plan
// allows); nothing was changed or made.
inline constexpr std::string_view kTtlRefused = "ttl refused";
// A create was sent and has no answer that says what came of it (none, or
// one without an error code that korvu can read): it may have made the
// record after all.
inline constexpr std::string_view kCreateFailed = "create record error";
// The provider answered a create with a refusal (an error code: a quota, the
// rate, a bad request): nothing was made. The error's failure and code say
// which refusal.
inline constexpr std::string_view kCreateRefused = "create refused";

// True when `error` is the failure `text`.
inline bool FailedWith(const Error& error, std::string_view text) {
  return error && error.message() == text;
}

// A client of one provider account. Implementations are thread-safe: the
// cycles that overlap call one client at once.
class Provider {
 public:
  virtual ~Provider() = default;

  // Makes the entry's record in the zone `entry.Domain` hold `address`
  // (canonical text of the entry's family): lists the records, takes the first
  // one that is the entry's (its name the entry's prefix but for the case of
  // ASCII letters, its type the entry's, and its line the entry's when the entry
  // names one) and, only when its value is not that address (compared as
  // addresses, not as texts), or its TTL differs from the entry's TTL when
  // `request.setTtl`, asks the provider to change it. With no such record it
  // fails with kRecordNotFound, or with `request.create` makes it (its name the
  // entry's prefix in lower case, its type, line and TTL the entry's or, where
  // the entry names none, the provider's defaults, and `address`) and gives its
  // id. A refused TTL that the entry names fails with kTtlRefused and changes
  // nothing; the record's own TTL, only sent back and refused, is left out and
  // the value set alone (SetResult's refusedTtl and heldTtl). A create that
  // was sent and refused is kCreateRefused, any other failure of a create that
  // was sent kCreateFailed. Other error texts are for diagnostics only and never
  // hold a credential; the error's failure says what the provider's answer
  // meant.
  virtual std::expected<SetResult, SetError> SetDdnsRecord(const DomainConfig& entry,
                                                           const std::string& address,
                                                           const SetRequest& request = {}) = 0;

  // The value of the record that SetDdnsRecord would set for `entry`, as the
  // provider lists it (not canonicalised), from one listing; nothing is
  // changed. Fails as SetDdnsRecord's listing does, kRecordNotFound
  // included.
  virtual std::expected<std::string, Error> GetDdnsRecordValue(const DomainConfig& entry) = 0;
};

}  // namespace korvu

#endif  // KORVU_PROVIDER_H_
