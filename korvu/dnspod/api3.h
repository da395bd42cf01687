// The client for DNSPod's API 3.0 (Tencent Cloud): each request signed with
// an API key (korvu/dnspod/tc3_signature.h) that can be limited to the record calls
// of one domain.

#ifndef KORVU_DNSPOD_API3_H_
#define KORVU_DNSPOD_API3_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvu/build_config.h"
#include "korvu/dnspod/api3_reply.h"
#include "korvu/dnspod/login_pause.h"
#include "korvu/error.h"
#include "korvu/net/http.h"
#include "korvu/provider.h"

namespace korvu {

// An API 3.0 client for one key. Thread-safe: every operation may be called
// from many threads at once on one client.
//
// Replies pause it as the token client's refused logins do
// (korvu/dnspod/login_pause.h), by the kind of their error code (ClassifyApi3Error):
// a refused key or account, or a rate exceeded, pauses every call, and a ban
// of logins (LimitExceeded.FailedLoginLimitExceeded) pauses every call an
// hour at once; a denial of the domain (the key's policy leaves it out)
// pauses the calls for that domain alone. AuthFailure.SignatureExpire (this
// machine's clock is more than 5 minutes off) pauses nothing, since the clock
// may be set by the next cycle, but logs a line at most once an hour while it
// lasts. Any other code (LimitExceeded.RecordTtlLimit, a refused TTL of one
// record, among them) fails the call alone. A reply that is no success and
// names no code (an Error without a Code) leaves every pause as it was.
class DNSPodApi3 : public Provider {
 public:
  using Clock = LoginPause::Clock;
  // The Unix time in seconds, which every request carries and signs.
  using WallClock = std::function<std::int64_t()>;
  // Takes one whole log line (without date and time).
  using LineSink = std::function<void(std::string_view)>;

  static std::int64_t UnixNow();

  // `secretKey` is used to sign and for nothing else: it is never sent,
  // logged or quoted in an error text; neither is `secretId`, which is sent
  // in the signature's credential. `log` receives the clock line. The rest
  // are seams for tests, with the daemon's values as defaults: `apiBaseUrl`
  // the origin requests go to (slashes at its end are dropped: every request
  // goes to, and is signed for, the path "/"), `now` the clock the pauses run
  // on, `wallNow` the one the requests are signed with.
  DNSPodApi3(std::string secretId, std::string secretKey, LineSink log,
             std::string apiBaseUrl = kApi3BaseUrl, HttpSettings http = {},
             Clock now = std::chrono::steady_clock::now, WallClock wallNow = UnixNow);
  DNSPodApi3(const DNSPodApi3&) = delete;
  DNSPodApi3& operator=(const DNSPodApi3&) = delete;
  ~DNSPodApi3() override;

  // Provider::SetDdnsRecord: DescribeRecordList for the entry's name (in
  // lower case), type and, when it names one, line; and, only when its
  // record holds another address (compared as addresses, not as texts) or
  // TTL, ModifyDynamicDNS with that record's id, name, line, line id, and the
  // entry's TTL or the listed one. A record to make is sent with
  // CreateRecord. ResourceNotFound.NoDataOfRecord is a listing without
  // records; a listing that holds fewer records than its TotalCount says
  // there are fails. Errors: a pause that holds, the HTTP layer's or the decoding's,
  // kRecordNotFound (only when NoDataOfRecord, or a listing with its
  // RecordList and TotalCount whose every record has its RecordId, TTL, Name
  // and Type, shows none; any other listing without the record fails
  // otherwise, as does the record listed without RecordId or TTL), a listed
  // RecordId of 0 or less or a TTL outside 1 to 604800 (nothing is sent with
  // such values), "update record error" for a refused update, kTtlRefused
  // (LimitExceeded.RecordTtlLimit), kCreateRefused (a create answered with
  // an error code), kCreateFailed (one without, or with InternalError, after
  // which the record may exist), and otherwise the
  // provider's code and message (masked). The failure follows the pauses'
  // reading of the code (ClassifyApi3Error): a domain pause that holds is
  // kKeyNotAllowed, the account's kPaused.
  std::expected<SetResult, SetError> SetDdnsRecord(const DomainConfig& entry,
                                                   const std::string& address,
                                                   const SetRequest& request = {}) override;

  // The listed value of the record SetDdnsRecord would set: one
  // DescribeRecordList, with its errors.
  std::expected<std::string, Error> GetDdnsRecordValue(const DomainConfig& entry) override;

 private:
  // Sends `action` with `body` for `domain` once both pauses admit it,
  // decodes the reply and tells the pauses what it says.
  // `sent`, when given, marks a request that must reach the provider at
  // most once (HttpSettings::atMostOnce), and is set once both pauses have
  // admitted it: from then on it may have reached the provider.
  std::expected<Api3Reply, SetError> call(
      std::string_view action, const std::string& body, const std::string& domain,
      std::expected<Api3Reply, Error> (*decode)(std::string_view), bool* sent = nullptr);
  // DescribeRecordList for the entry (its name, type and line): a reply that
  // succeeded, ResourceNotFound.NoDataOfRecord as one without records, or
  // why there is none. A reply that holds fewer records than its TotalCount
  // fails.
  std::expected<Api3Reply, SetError> listRecords(const DomainConfig& entry);
  // The error of a call whose reply is no success.
  SetError failureOf(const Api3Reply& reply) const;
  // Sets the listed record `found` to `address` (and `ttl`, or its own TTL)
  // with ModifyDynamicDNS; `unlisted` for the record this process made,
  // which no listing has shown yet.
  std::expected<SetResult, SetError> updateRecord(const DomainConfig& entry,
                                                  const Api3Record& found, bool unlisted,
                                                  const std::string& address,
                                                  std::optional<std::int64_t> ttl);
  // Sends ModifyDynamicDNS's `body` again without the TTL that the provider
  // refused, when it was `found`'s own, and reads the TTL the record holds
  // afterwards.
  std::expected<SetResult, SetError> setValueAlone(const DomainConfig& entry,
                                                   const Api3Record& found,
                                                   const std::string& body);
  // Makes the entry's record with CreateRecord, with `ttl` (or kDefaultTtl).
  std::expected<SetResult, SetError> createRecord(const DomainConfig& entry,
                                                  const std::string& address,
                                                  std::optional<std::int64_t> ttl);
  // The pause of the calls for `domain`, made at first use.
  LoginPause& domainPause(const std::string& domain);
  // Logs the clock line unless it was logged less than an hour ago in the
  // same spell of expired signatures; `expired` false ends the spell.
  void noteClock(bool expired);
  // `message` with the key and its id masked.
  std::string masked(std::string_view message) const;

  // Set once at construction, read-only afterwards.
  const std::string secretId_;
  std::string secretKey_;  // wiped by the destructor
  const LineSink log_;
  const std::string apiBaseUrl_;
  const std::string host_;  // the Host header, as signed
  const HttpSettings http_;
  const Clock now_;
  const WallClock wallNow_;

  // The pause of every call: the key or the account was refused.
  LoginPause pause_;
  // Guards domainPauses_, whose entries are added and never removed, so a
  // reference to one stays valid without the lock.
  std::mutex domainPausesMutex_;
  std::map<std::string, std::unique_ptr<LoginPause>> domainPauses_;
  // Guards lastClockLine_: when the clock line was last logged in the
  // current spell of expired signatures; none outside such a spell.
  std::mutex clockMutex_;
  std::optional<std::chrono::steady_clock::time_point> lastClockLine_;
};

}  // namespace korvu

#endif  // KORVU_DNSPOD_API3_H_
