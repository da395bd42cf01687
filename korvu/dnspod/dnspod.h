// The client for DNSPod's token API: list a domain's records and point one
// sub-domain's A or AAAA record at an address.

#ifndef KORVU_DNSPOD_DNSPOD_H_
#define KORVU_DNSPOD_DNSPOD_H_

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvu/build_config.h"
#include "korvu/dnspod/dnspod_reply.h"
#include "korvu/dnspod/login_pause.h"
#include "korvu/error.h"
#include "korvu/net/http.h"
#include "korvu/provider.h"

namespace korvu {

// A DNSPod token API client for one account. Thread-safe: every operation
// may be called from many threads at once on one client.
//
// The provider bans an account's logins for an hour after more than 30
// failed ones in 5 minutes, and asks clients to stop at once when a login
// fails. So a reply that refuses the login ("-1" login failed, "-8" logins
// banned, "83" account locked, "85" refused from this region, "-2" over the
// API limit) pauses the client, a circuit breaker (korvu/dnspod/login_pause.h): "-8"
// pauses an hour at once, and any other decoded reply to a request sent
// after the pause began (a probe) ends it.
class DNSPod : public Provider {
 public:
  using Clock = LoginPause::Clock;

  // `loginToken` is the account's "<id>,<token>" credential and `token` its
  // secret half on its own (the id may itself hold a comma, so it is never
  // split here). The credential is sent as the form field "login_token" of
  // every request and appears nowhere else: no error text of this client
  // holds either text, nor any part of an occurrence of one. `apiBaseUrl`
  // (slashes at its end dropped), `http` and `now` (the clock the pauses run
  // on) are seams for tests; the daemon uses the defaults.
  DNSPod(std::string loginToken, std::string token, std::string apiBaseUrl = kApiBaseUrl,
         HttpSettings http = {}, Clock now = std::chrono::steady_clock::now);
  DNSPod(const DNSPod&) = delete;
  DNSPod& operator=(const DNSPod&) = delete;

  // Asks the provider for `domain`'s records (Record.List) and, when the reply
  // says "1" (or "10": a domain without records, kept as an empty listing),
  // keeps it as the cache entry for `domain`, replacing any earlier one. On failure the cache is
  // left as it was and the error is the HTTP layer's, the decoding's or, for any other status code,
  // the provider's status message (possibly empty); a reply that holds fewer records than its
  // record_total says there are is a failure too. SetDdnsRecord's listings, of one entry's
  // records, are kept under the domain alike.
  SetError GetRecordList(const std::string& domain);

  // Provider::SetDdnsRecord: lists the entry's records (Record.List with its
  // name, type and, when it names one, line) and, only when its
  // record's value is another address than `address` (compared as
  // addresses, not as texts) or its TTL differs, sends the update: for an A
  // record without a TTL to set Record.Ddns with the record's id, name and
  // line; for an AAAA record, or a TTL to set, Record.Modify with the
  // record's id, name, line, type and state (enabled "1" or "0" as listed;
  // any other enabled fails the entry and sends nothing) and weight (when
  // listed) as listed, and
  // the entry's TTL or the listed one. A record to make is sent with
  // Record.Create. Errors: those of GetRecordList, kRecordNotFound (no such
  // record, shown by code "10" or by a listing that has its records list and
  // record_total and whose every record has its id, name and type; any
  // other listing without the record fails otherwise, as does the record
  // listed without an id), the HTTP layer's or the decoding's for the
  // update, "update record error" when the provider refuses the update,
  // kTtlRefused (codes 29 and 32), kCreateRefused (any other code) and
  // kCreateFailed (no answer with a code).
  std::expected<SetResult, SetError> SetDdnsRecord(const DomainConfig& entry,
                                                   const std::string& address,
                                                   const SetRequest& request = {}) override;

  // The listed value of the record SetDdnsRecord would set: one Record.List,
  // with its errors.
  std::expected<std::string, Error> GetDdnsRecordValue(const DomainConfig& entry) override;

  // For tests only: the cache entry for `domain`, or null when there is none.
  // Entries are never changed in place, so the result stays valid and
  // unchanged whatever other calls do later.
  std::shared_ptr<const korvu::RecordList> CachedRecordListForTesting(
      const std::string& domain) const;

 private:
  // A new form holding the fields every request carries: "login_token" and
  // "format" = "json".
  Form publicRequest() const;

  // GetRecordList, giving this call's own listing (which it has stored);
  // with `entry`, of that entry's records alone (its name, type and line).
  // A listing that holds fewer records than its record_total fails.
  std::expected<std::shared_ptr<const korvu::RecordList>, SetError> listRecords(
      const std::string& domain, const DomainConfig* entry);

  // The entry most recently stored for `domain`, or null.
  std::shared_ptr<const korvu::RecordList> cachedRecordList(const std::string& domain) const;

  // A provider message with every occurrence of the credential and of its
  // secret half masked, so that an API echoing its parameters leaks nothing.
  std::string redactToken(std::string_view message) const;

  // Sends `form` to `method` once the pause admits it, decodes the reply with
  // `decode` and tells the pause what its status code says. `sent`, when
  // given, marks a request that must reach the provider at most once
  // (HttpSettings::atMostOnce), and is set once the pause has admitted it:
  // from then on it may have reached the provider.
  template <typename Reply>
  std::expected<Reply, SetError> exchange(const std::string& method, const Form& form,
                                          std::expected<Reply, Error> (*decode)(std::string_view),
                                          bool* sent = nullptr);

  // Sets the listed record `found` to `address` (and `ttl` unless empty)
  // with Record.Ddns or Record.Modify, as SetDdnsRecord says.
  std::expected<SetResult, SetError> updateRecord(const DomainConfig& entry,
                                                  const RecordInfo& found,
                                                  const std::string& address,
                                                  const std::string& ttl);

  // Sends Record.Modify's `form` again without the TTL that the provider
  // refused, when it was `found`'s own, and reads the TTL the record holds
  // afterwards.
  std::expected<SetResult, SetError> setValueAlone(const DomainConfig& entry,
                                                   const RecordInfo& found, Form form);

  // Makes the entry's record with Record.Create, with `ttl` (or kDefaultTtl
  // when empty).
  std::expected<SetResult, SetError> createRecord(const DomainConfig& entry,
                                                  const std::string& address,
                                                  const std::string& ttl);

  // Set once at construction, read-only afterwards.
  const std::string LoginToken;
  const std::string token_;
  const std::string apiBaseUrl_;
  const HttpSettings http_;

  // The pause after a refused login, shared by every call.
  LoginPause pause_;

  // Guards RecordList: the map itself, not the entries, which are immutable
  // once stored and shared with readers. Held only to look up or to swap an
  // entry, never across a network exchange or a decode.
  mutable std::mutex recordListMutex_;
  // Domain text, byte for byte as passed to GetRecordList -> the last
  // successful Record.List reply for it. Entries are added or replaced, never
  // removed.
  std::map<std::string, std::shared_ptr<const korvu::RecordList>> RecordList;
};

}  // namespace korvu

#endif  // KORVU_DNSPOD_DNSPOD_H_
