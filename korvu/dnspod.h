// The client for DNSPod's record API: list a domain's records and point one
// sub-domain's A record at an address.

#ifndef KORVU_DNSPOD_H_
#define KORVU_DNSPOD_H_

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/build_config.h"
#include "korvu/error.h"
#include "korvu/http.h"
#include "korvu/provider.h"

namespace korvu {

// One DNS record of a Record.List reply. Every field is a text, as the
// provider sends it.
struct RecordInfo {
  std::string Id;
  std::string Ttl;
  std::string Value;
  std::string Enabled;
  std::string Status;
  std::string UpdatedOn;
  std::string Name;
  std::string Line;
  std::string LineId;
  std::string Type;
  std::string MonitorStatus;
  std::string Remark;
  std::string UseAqb;
  std::string Mx;

  bool operator==(const RecordInfo&) const = default;
};

struct ReplyStatus {
  std::string Code;  // "1" means success
  std::string Message;
  std::string CreatedAt;

  bool operator==(const ReplyStatus&) const = default;
};

// The Record.List reply.
struct RecordList {
  ReplyStatus Status;
  std::vector<RecordInfo> Records;

  bool operator==(const RecordList&) const = default;
};

// The Record.Ddns reply: only its status code is read.
struct DdnsStatus {
  std::string Code;  // "1" means success

  bool operator==(const DdnsStatus&) const = default;
};
struct DdnsReply {
  DdnsStatus Status;

  bool operator==(const DdnsReply&) const = default;
};

// Decode a reply body. The body must be exactly one JSON document whose top
// level is an object (JSON null counts as an empty object). Keys the reply
// types do not name are skipped at every level; a named key that is absent or
// null leaves its field empty; a named key holding another JSON type than its
// field's fails. Invalid JSON (including an empty body, invalid UTF-8 and data
// after the document) fails too. Never throws; any nesting depth and any body
// size are handled without recursion, in memory proportional to what is kept.
std::expected<RecordList, Error> DecodeRecordList(std::string_view body);
std::expected<DdnsReply, Error> DecodeDdnsReply(std::string_view body);

// A DNSPod API client for one account. Thread-safe: every operation may be
// called from many threads at once on one client.
//
// The provider bans an account's logins for an hour after more than 30
// failed ones in 5 minutes, and asks clients to stop at once when a login
// fails. So a reply that refuses the login ("-1" login failed, "-8" logins
// banned, "83" account locked, "85" refused from this region, "-2" over the
// API limit) pauses the client: it sends nothing until the pause has passed,
// and its calls fail at once meanwhile. The first pause lasts 5 minutes, each
// refusal after a pause doubles it up to an hour, "-8" pauses an hour at
// once; any reply with code "1" ends the pausing. The pause lives in memory
// only.
class DNSPod : public Provider {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `loginToken` is the account's "<id>,<token>" credential. It is sent as the
  // form field "login_token" of every request and appears nowhere else: no
  // error text of this client ever contains it. `apiBaseUrl`, `http` and
  // `now` (the clock the pauses run on) are seams for tests; the daemon uses
  // the defaults.
  explicit DNSPod(std::string loginToken, std::string apiBaseUrl = kApiBaseUrl,
                  HttpSettings http = {}, Clock now = std::chrono::steady_clock::now);
  DNSPod(const DNSPod&) = delete;
  DNSPod& operator=(const DNSPod&) = delete;

  // Asks the provider for `domain`'s records (Record.List) and, when the reply
  // says "1", keeps it as the cache entry for `domain`, replacing any earlier
  // one. On failure the cache is left as it was and the error is the HTTP
  // layer's, the decoding's or, for any other status code, the provider's
  // status message (possibly empty).
  Error GetRecordList(const std::string& domain);

  // Lists the entry's domain and, only when its record's value differs from
  // `address`, sends Record.Ddns with the record's id and line. Errors: those
  // of GetRecordList, "record not found" (no such record, or its id is
  // empty), the HTTP layer's or the decoding's for the update, and "update
  // record error" when the provider refuses the update.
  std::expected<SetOutcome, Error> SetDdnsRecord(const DomainConfig& entry,
                                                 const std::string& address) override;

  // For tests only: the cache entry for `domain`, or null when there is none.
  // Entries are never changed in place, so the result stays valid and
  // unchanged whatever other calls do later.
  std::shared_ptr<const korvu::RecordList> CachedRecordListForTesting(
      const std::string& domain) const;

 private:
  // A new form holding the fields every request carries: "login_token" and
  // "format" = "json".
  Form publicRequest() const;

  // The entry most recently stored for `domain`, or null.
  std::shared_ptr<const korvu::RecordList> cachedRecordList(const std::string& domain) const;

  // A provider message with every occurrence of the credential (or its secret
  // part) masked, so that an API echoing its parameters leaks nothing.
  std::string redactToken(std::string_view message) const;

  // An error when a pause after a refused login holds now: nothing may be
  // sent to the provider.
  Error checkPause() const;
  // Starts or lengthens the pause when `code` refuses the login, ends it when
  // `code` is "1".
  void notePause(const std::string& code);

  // Set once at construction, read-only afterwards.
  const std::string LoginToken;
  const std::string apiBaseUrl_;
  const HttpSettings http_;
  const Clock now_;

  // Guards the pause: a refusal seen by one call holds for every call.
  mutable std::mutex pauseMutex_;
  // How long the pause that holds or held last lasts; zero once a reply said
  // "1" (or none came yet).
  std::chrono::steady_clock::duration pause_{};
  std::chrono::steady_clock::time_point pausedUntil_{};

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

#endif  // KORVU_DNSPOD_H_
