// What the update cycle needs of a DNS provider, and nothing more: point one
// entry's record at an address. Which provider API is behind it is chosen
// once at start, from the configuration.

#ifndef KORVU_PROVIDER_H_
#define KORVU_PROVIDER_H_

#include <expected>
#include <string>
#include <utility>

#include "korvu/config.h"
#include "korvu/error.h"

namespace korvu {

// What setting a record came to, when it succeeded.
enum class SetOutcome {
  kUpdated,      // the provider was asked to change the record, and did
  kAlreadyHeld,  // the record already held the address: nothing was sent
};

// Why setting a record failed, in the terms the daemon's notifications and
// status use. Each client maps its provider's codes onto these in one place,
// beside the table that decides its pauses (korvu/login_pause.h).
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

// A client of one provider account. Implementations are thread-safe: the
// cycles that overlap call one client at once.
class Provider {
 public:
  virtual ~Provider() = default;

  // Makes the first record named exactly `entry.Prefix` with type
  // `entry.Type` in the zone `entry.Domain` hold `address` (canonical text of
  // the entry's family): lists the records and, only when that record's value
  // differs, asks the provider to change it. The error text is for
  // diagnostics only and never holds a credential; its failure says what the
  // provider's answer meant.
  virtual std::expected<SetOutcome, SetError> SetDdnsRecord(const DomainConfig& entry,
                                                            const std::string& address) = 0;
};

}  // namespace korvu

#endif  // KORVU_PROVIDER_H_
