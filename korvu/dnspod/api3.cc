#include "korvu/dnspod/api3.h"

#include <charconv>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvu/address.h"
#include "korvu/crypto.h"
#include "korvu/dnspod/record_match.h"
#include "korvu/dnspod/tc3_signature.h"
#include "korvu/redact.h"

namespace korvu {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kContentType[] = "application/json; charset=utf-8";
constexpr char kApiVersion[] = "2021-03-23";
constexpr char kService[] = "dnspod";
// At most this many records in one listing, the provider's own maximum.
constexpr int kListLimit = 3000;
constexpr auto kClockLineInterval = std::chrono::hours(1);
constexpr char kClockLine[] = "系统时间与腾讯云相差超过5分钟，请校准时间";

// What a reply's error code says about the key (the whole account) and about
// the key's right to the request's domain.
struct Verdicts {
  LoginPause::Verdict account;
  LoginPause::Verdict domain;
};

// The provider's answer for a domain, or a filter, without records: a
// listing that shows none, not a failure.
constexpr char kNoRecords[] = "ResourceNotFound.NoDataOfRecord";
// The provider's refusal of a TTL below the least one the domain's plan
// allows (or above the most), for a create and an update alike. A limit of
// the entry's record, not of the key (ClassifyApi3Error: kOther).
constexpr char kTtlRefusedCode[] = "LimitExceeded.RecordTtlLimit";

// A decoded reply that holds a Response object. A success, or a code that
// names what went wrong with the entry, tells that the key was accepted; a
// refusal of the key holds for every call, a refusal of the domain for that
// domain's calls only; an Error without a Code, and a clock that is off,
// tell nothing and leave both pauses as they were.
Verdicts VerdictsOf(const Api3Reply& reply) {
  using V = LoginPause::Verdict;
  if (reply.Succeeded()) return {V::kAccepted, V::kAccepted};
  switch (ClassifyApi3Error(reply.ErrorCode)) {
    case Api3ErrorKind::kNoCode:
    case Api3ErrorKind::kClockOff:
      return {V::kUnknown, V::kUnknown};
    case Api3ErrorKind::kLoginRefused:
    case Api3ErrorKind::kOverRate:
      return {V::kRefused, V::kUnknown};
    case Api3ErrorKind::kLoginsBanned:
      return {V::kBanned, V::kUnknown};
    case Api3ErrorKind::kDomainDenied:
      return {V::kAccepted, V::kRefused};
    case Api3ErrorKind::kRecordNotFound:
    case Api3ErrorKind::kOther:
      break;
  }
  return {V::kAccepted, V::kAccepted};
}

// What a failed reply's code means, for the notifications: the pauses'
// table (ClassifyApi3Error) read as a category, so that the two never
// disagree.
Failure FailureOf(const std::string& code) {
  switch (ClassifyApi3Error(code)) {
    case Api3ErrorKind::kLoginRefused:
      return Failure::kLoginRefused;
    case Api3ErrorKind::kLoginsBanned:
      return Failure::kBanned;
    case Api3ErrorKind::kOverRate:
      return Failure::kOverRate;
    case Api3ErrorKind::kDomainDenied:
      return Failure::kKeyNotAllowed;
    case Api3ErrorKind::kRecordNotFound:
      return Failure::kRecordNotFound;
    case Api3ErrorKind::kNoCode:
    case Api3ErrorKind::kClockOff:
    case Api3ErrorKind::kOther:
      break;
  }
  return Failure::kProviderError;
}

// The error of a reply that failed with `code`.
SetError Refused(std::string_view text, const std::string& code) {
  return SetError(Error(std::string(text)), FailureOf(code), code);
}

SetError NotFound() {
  return SetError(Error(std::string(kRecordNotFound)), Failure::kRecordNotFound);
}

SetError OutOfRange() {
  return SetError(Error("the listed record's RecordId or TTL is out of range"),
                  Failure::kProviderError);
}

// The most a record's TTL may be at the provider (a week), and the least.
constexpr std::int64_t kMinTtl = 1;
constexpr std::int64_t kMaxTtl = 604800;

// Whether a listed record, with its id and TTL, holds values a record can
// have: a listing with others is not sent back.
bool UsableRecord(const Api3Record& record) {
  return *record.RecordId > 0 && *record.Ttl >= kMinTtl && *record.Ttl <= kMaxTtl;
}

// Why `listed` does not prove that a record it does not hold is missing, or
// no error when it does. Only the provider's own "no records", or a whole
// listing of records korvu can read, is proof: a reply without its
// RecordList or its TotalCount, or with a record whose RecordId, TTL, Name
// or Type is missing (a null item among them), may hide the entry's record,
// and a create on the strength of it would make a second one.
Error AbsenceUnproven(const Api3Reply& listed) {
  if (!listed.HasRecordList) return Error("the listing holds no RecordList");
  if (!listed.TotalCount) return Error("the listing does not say how many records it has");
  for (const Api3Record& record : listed.Records) {
    if (!record.RecordId || !record.Ttl || record.Name.empty() || record.Type.empty()) {
      return Error("the listing holds a record without its RecordId, TTL, Name or Type");
    }
  }
  return Error();
}

// The entry's record is listed without its RecordId or TTL: it exists, and
// cannot be set.
SetError Unreadable() {
  return SetError(Error("the entry's listed record has no RecordId or TTL"),
                  Failure::kProviderError);
}

// The body as JSON text. A domain or prefix that is not UTF-8 (a file saved
// in another encoding) cannot be written in JSON as it is: its bad bytes
// become U+FFFD, and the provider finds no such record.
std::string JsonText(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::int64_t DNSPodApi3::UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DNSPodApi3::DNSPodApi3(std::string secretId, std::string secretKey, LineSink log,
                       std::string apiBaseUrl, HttpSettings http, Clock now, WallClock wallNow)
    : secretId_(std::move(secretId)),
      secretKey_(std::move(secretKey)),
      log_(std::move(log)),
      apiBaseUrl_(WithoutTrailingSlashes(std::move(apiBaseUrl))),
      host_(HostOfUrl(apiBaseUrl_)),
      http_(std::move(http)),
      now_(now),
      wallNow_(std::move(wallNow)),
      pause_(std::move(now)) {}

DNSPodApi3::~DNSPodApi3() { crypto::Wipe(secretKey_.data(), secretKey_.size()); }

LoginPause& DNSPodApi3::domainPause(const std::string& domain) {
  std::lock_guard<std::mutex> lock(domainPausesMutex_);
  std::unique_ptr<LoginPause>& pause = domainPauses_[domain];
  if (!pause) pause = std::make_unique<LoginPause>(now_);
  return *pause;
}

void DNSPodApi3::noteClock(bool expired) {
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    if (!expired) {
      lastClockLine_.reset();
      return;
    }
    const auto now = now_();
    if (lastClockLine_ && now - *lastClockLine_ < kClockLineInterval) return;
    lastClockLine_ = now;
  }
  if (log_) log_(kClockLine);
}

std::string DNSPodApi3::masked(std::string_view message) const {
  return MaskSecrets(message, {secretKey_, secretId_});
}

std::expected<Api3Reply, SetError> DNSPodApi3::call(
    std::string_view action, const std::string& body, const std::string& domain,
    std::expected<Api3Reply, Error> (*decode)(std::string_view), bool* sent) {
  // The domain's pause first: a call it stops must not take the account's
  // one probe after a pause.
  std::expected<LoginPause::Ticket, Error> domainTicket = domainPause(domain).Admit();
  if (!domainTicket) {
    return std::unexpected(SetError(domainTicket.error(), Failure::kKeyNotAllowed));
  }
  std::expected<LoginPause::Ticket, Error> ticket = pause_.Admit();
  if (!ticket) return std::unexpected(SetError(ticket.error(), Failure::kPaused));

  const std::int64_t timestamp = wallNow_();
  std::expected<Tc3Signature, Error> signature = SignTc3({.secretId = secretId_,
                                                          .secretKey = secretKey_,
                                                          .service = kService,
                                                          .host = host_,
                                                          .contentType = kContentType,
                                                          .action = action,
                                                          .body = body,
                                                          .timestamp = timestamp});
  if (!signature) return std::unexpected(signature.error());
  const std::vector<std::string> headers = {
      std::string("Content-Type: ") + kContentType,   "Host: " + host_,
      "X-TC-Action: " + std::string(action),          std::string("X-TC-Version: ") + kApiVersion,
      "X-TC-Timestamp: " + std::to_string(timestamp), "Authorization: " + signature->authorization,
  };
  HttpReply reply;
  if (sent) {
    *sent = true;
    HttpSettings once = http_;
    once.atMostOnce = true;
    reply = PostRequest(apiBaseUrl_ + "/", body, headers, once);
  } else {
    reply = PostRequest(apiBaseUrl_ + "/", body, headers, http_);
  }
  if (reply.error) return std::unexpected(reply.error);
  std::expected<Api3Reply, Error> decoded = decode(reply.body);
  if (!decoded) return std::unexpected(decoded.error());
  // Not an answer of this API at all (a stray proxy's JSON, "Response":
  // null): it tells nothing about the key.
  if (!decoded->HasResponse) return std::unexpected(Error("reply has no Response"));
  const Verdicts verdicts = VerdictsOf(*decoded);
  ticket->Settle(verdicts.account);
  domainTicket->Settle(verdicts.domain);
  noteClock(!decoded->Succeeded() &&
            ClassifyApi3Error(decoded->ErrorCode) == Api3ErrorKind::kClockOff);
  return decoded;
}

SetError DNSPodApi3::failureOf(const Api3Reply& reply) const {
  if (reply.ErrorCode.empty()) {
    return SetError(Error("reply has an Error without a Code"), Failure::kProviderError);
  }
  if (ClassifyApi3Error(reply.ErrorCode) == Api3ErrorKind::kRecordNotFound) return NotFound();
  return Refused(masked(reply.ErrorCode + ": " + reply.ErrorMessage), reply.ErrorCode);
}

std::expected<Api3Reply, SetError> DNSPodApi3::listRecords(const DomainConfig& entry) {
  // The name in the form the provider keeps names in; the listed names are
  // compared without regard to case all the same.
  Json list = {{"Domain", entry.Domain},
               {"Subdomain", NewRecordName(entry)},
               {"RecordType", RecordTypeName(entry.Type)}};
  if (!entry.Line.empty()) list["RecordLine"] = entry.Line;
  list["Limit"] = kListLimit;
  std::expected<Api3Reply, SetError> listed =
      call("DescribeRecordList", JsonText(list), entry.Domain, DecodeDescribeRecordListReply);
  if (!listed) return listed;
  if (listed->ErrorCode == kNoRecords) {
    // The provider's own word that there is none: a whole, empty listing.
    listed->Records.clear();
    listed->HasRecordList = true;
    listed->TotalCount = 0;
    listed->ErrorCode.clear();
    listed->ErrorMessage.clear();
  } else if (!listed->Succeeded()) {
    return std::unexpected(failureOf(*listed));
  } else if (listed->TotalCount && std::cmp_less(listed->Records.size(), *listed->TotalCount)) {
    // One page of more: what it leaves out may be the entry's first record,
    // or the one that shows it exists.
    return std::unexpected(
        SetError(Error("the listing holds " + std::to_string(listed->Records.size()) + " of its " +
                       std::to_string(*listed->TotalCount) + " records"),
                 Failure::kProviderError));
  }
  return listed;
}

std::expected<std::string, Error> DNSPodApi3::GetDdnsRecordValue(const DomainConfig& entry) {
  std::expected<Api3Reply, SetError> listed = listRecords(entry);
  if (!listed) return std::unexpected(listed.error());
  const Api3Record* found = FindEntryRecord(listed->Records, entry);
  if (!found) {
    if (Error unproven = AbsenceUnproven(*listed)) return std::unexpected(std::move(unproven));
    return std::unexpected(NotFound());
  }
  if (!found->RecordId || !found->Ttl) return std::unexpected(Unreadable());
  if (!UsableRecord(*found)) return std::unexpected(OutOfRange());
  return found->Value;
}

std::expected<SetResult, SetError> DNSPodApi3::SetDdnsRecord(const DomainConfig& entry,
                                                             const std::string& address,
                                                             const SetRequest& request) {
  std::expected<Api3Reply, SetError> listed = listRecords(entry);
  if (!listed) return std::unexpected(listed.error());

  const std::optional<std::int64_t> ttl =
      request.setTtl && entry.Ttl ? std::optional<std::int64_t>(entry.Ttl) : std::nullopt;
  Api3Record made;
  const Api3Record* found = FindEntryRecord(listed->Records, entry);
  if (!found && !request.createdId.empty()) {
    // The record this process made, which the listing does not show yet: as
    // it was made, its value unknown.
    std::int64_t id = 0;
    const char* end = request.createdId.data() + request.createdId.size();
    if (std::from_chars(request.createdId.data(), end, id).ptr == end) {
      made.RecordId = id;
      made.Name = NewRecordName(entry);
      made.Type = RecordTypeName(entry.Type);
      made.Line = NewRecordLine(entry);
      made.Ttl = ttl.value_or(kDefaultTtl);
      found = &made;
    }
  }
  if (!found) {
    if (Error unproven = AbsenceUnproven(*listed)) {
      return std::unexpected(SetError(std::move(unproven), Failure::kProviderError));
    }
    if (!request.create) return std::unexpected(NotFound());
    return createRecord(entry, address, ttl);
  }
  // Without its TTL the update would give the record the domain's.
  if (!found->RecordId || !found->Ttl) return std::unexpected(Unreadable());
  if (!UsableRecord(*found)) return std::unexpected(OutOfRange());
  // Compared as addresses: a provider that writes the value in upper case or
  // with its zeros written out holds the address all the same.
  if (SameAddress(found->Value, address) && (!ttl || *found->Ttl == *ttl)) {
    return SetOutcome::kAlreadyHeld;
  }
  return updateRecord(entry, *found, found == &made, address, ttl);
}

std::expected<SetResult, SetError> DNSPodApi3::updateRecord(const DomainConfig& entry,
                                                            const Api3Record& found, bool unlisted,
                                                            const std::string& address,
                                                            std::optional<std::int64_t> ttl) {
  // The name and line as listed: the entry's prefix may differ in case.
  Json modify = {{"Domain", entry.Domain},
                 {"SubDomain", found.Name},
                 {"RecordId", *found.RecordId},
                 {"RecordLine", found.Line}};
  // A record made by this process and not listed yet has no line id to send.
  if (!unlisted) modify["RecordLineId"] = found.LineId;
  modify["Value"] = address;
  modify["Ttl"] = ttl.value_or(*found.Ttl);
  std::expected<Api3Reply, SetError> modified =
      call("ModifyDynamicDNS", JsonText(modify), entry.Domain, DecodeModifyDynamicDnsReply);
  if (!modified) return std::unexpected(modified.error());
  if (!ttl && modified->ErrorCode == kTtlRefusedCode) {
    modify.erase("Ttl");
    return setValueAlone(entry, found, JsonText(modify));
  }
  if (!modified->Succeeded()) {
    if (ttl && modified->ErrorCode == kTtlRefusedCode) {
      return std::unexpected(Refused(kTtlRefused, modified->ErrorCode));
    }
    return std::unexpected(Refused("update record error", modified->ErrorCode));
  }
  SetResult updated(SetOutcome::kUpdated);
  updated.previous = found.Value;
  return updated;
}

std::expected<SetResult, SetError> DNSPodApi3::setValueAlone(const DomainConfig& entry,
                                                             const Api3Record& found,
                                                             const std::string& body) {
  // The record's own TTL, only sent back, was refused: the plan's least
  // rose since it was set. The value is set alone, and the record takes
  // the TTL the provider gives it, which a listing then reads.
  SetResult result(SetOutcome::kUpdated);
  result.refusedTtl = std::to_string(*found.Ttl);
  result.previous = found.Value;
  std::expected<Api3Reply, SetError> modified =
      call("ModifyDynamicDNS", body, entry.Domain, DecodeModifyDynamicDnsReply);
  if (!modified) return std::unexpected(modified.error());
  if (!modified->Succeeded()) {
    return std::unexpected(Refused("update record error", modified->ErrorCode));
  }
  std::expected<Api3Reply, SetError> after = listRecords(entry);
  if (after) {
    const Api3Record* now = FindEntryRecord(after->Records, entry);
    if (now && now->Ttl) result.heldTtl = std::to_string(*now->Ttl);
  }
  return result;
}

std::expected<SetResult, SetError> DNSPodApi3::createRecord(const DomainConfig& entry,
                                                            const std::string& address,
                                                            std::optional<std::int64_t> ttl) {
  Json create = {{"Domain", entry.Domain},
                 {"SubDomain", NewRecordName(entry)},
                 {"RecordType", RecordTypeName(entry.Type)},
                 {"RecordLine", NewRecordLine(entry)},
                 {"Value", address},
                 {"TTL", ttl.value_or(kDefaultTtl)}};
  bool sent = false;
  std::expected<Api3Reply, SetError> created =
      call("CreateRecord", JsonText(create), entry.Domain, DecodeCreateRecordReply, &sent);
  // Once sent, a create without an answer that says may have made the
  // record: the cycle must know, and never send it again.
  if (!created) {
    if (!sent) return std::unexpected(created.error());
    return std::unexpected(SetError(Error(std::string(kCreateFailed)), created.error().failure()));
  }
  if (!created->Succeeded()) {
    if (ttl && created->ErrorCode == kTtlRefusedCode) {
      return std::unexpected(Refused(kTtlRefused, created->ErrorCode));
    }
    // An answer that names its refusal: nothing was made. An Error without a
    // Code says nothing, and neither does the provider's own failure
    // (InternalError, the request cut off inside it): the record may exist.
    if (!created->ErrorCode.empty() && !created->ErrorCode.starts_with("InternalError")) {
      return std::unexpected(Refused(kCreateRefused, created->ErrorCode));
    }
    return std::unexpected(Refused(kCreateFailed, created->ErrorCode));
  }
  return SetResult(SetOutcome::kCreated,
                   created->RecordId ? std::to_string(*created->RecordId) : std::string());
}

}  // namespace korvu
