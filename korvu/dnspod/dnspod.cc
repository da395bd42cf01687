#include "korvu/dnspod/dnspod.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "korvu/address.h"
#include "korvu/dnspod/record_match.h"
#include "korvu/redact.h"

namespace korvu {
namespace {

// The provider's success code. Anything else, " 1", "01" or "1 " included,
// is a failure.
bool IsSuccess(const std::string& code) { return code == "1"; }

// Codes by which the provider refuses the login itself, whatever the call:
// login failed, logins banned, account locked, login refused from this
// region, API use over the limit. Asking again soon only makes things worse.
bool IsRefusal(const std::string& code) {
  return code == "-1" || code == "-8" || code == "83" || code == "85" || code == "-2";
}

// Record.List's answer for a domain that has no records at all: a listing
// that shows none, not a failure.
constexpr char kNoRecords[] = "10";
// The codes by which the provider refuses a TTL below the least one the
// domain's plan allows: Record.Modify's "TTL too small" and Record.Create's
// "TTL out of its limits".
constexpr char kModifyTtlRefused[] = "29";
constexpr char kCreateTtlRefused[] = "32";

// What a decoded reply's status code says about the login: any code but a
// refusal means that the login was accepted.
LoginPause::Verdict VerdictOf(const std::string& code) {
  if (code == "-8") return LoginPause::Verdict::kBanned;
  if (IsRefusal(code)) return LoginPause::Verdict::kRefused;
  return LoginPause::Verdict::kAccepted;
}

// What a failed call's status code means, for the notifications: the
// refusals as the pause reads them (VerdictOf), with "-2" over the rate.
Failure FailureOf(const std::string& code) {
  if (VerdictOf(code) == LoginPause::Verdict::kBanned) return Failure::kBanned;
  if (code == "-2") return Failure::kOverRate;
  if (VerdictOf(code) == LoginPause::Verdict::kRefused) return Failure::kLoginRefused;
  return Failure::kProviderError;
}

// The error of a call whose reply carried the failed status `code`.
SetError Refused(std::string_view text, const std::string& code) {
  return SetError(Error(std::string(text)), FailureOf(code), code);
}

SetError NotFound() {
  return SetError(Error(std::string(kRecordNotFound)), Failure::kRecordNotFound);
}

// The listing's record_total as a number, or nothing when the reply gave
// none that reads as one.
std::optional<std::uint64_t> TotalOf(const korvu::RecordList& list) {
  std::uint64_t total = 0;
  const char* end = list.RecordTotal.data() + list.RecordTotal.size();
  if (list.RecordTotal.empty() || std::from_chars(list.RecordTotal.data(), end, total).ptr != end) {
    return std::nullopt;
  }
  return total;
}

// Why `list` does not prove that a record it does not hold is missing, or
// no error when it does. Only the provider's own "no records", or a whole
// listing of records korvu can read, is proof: a reply without its list or
// its count, or with a record whose id, name or type is missing (a null
// item among them), may hide the entry's record, and a create on the
// strength of it would make a second one.
Error AbsenceUnproven(const korvu::RecordList& list) {
  if (list.Status.Code == kNoRecords) return Error();
  if (!list.HasRecords) return Error("the listing holds no list of records");
  if (!TotalOf(list)) return Error("the listing does not say how many records it has");
  for (const RecordInfo& record : list.Records) {
    if (record.Id.empty() || record.Name.empty() || record.Type.empty()) {
      return Error("the listing holds a record without its id, name or type");
    }
  }
  return Error();
}

// The entry's record is listed without an id: it exists, and cannot be set.
SetError NoId() {
  return SetError(Error("the entry's listed record has no id"), Failure::kProviderError);
}

}  // namespace

DNSPod::DNSPod(std::string loginToken, std::string token, std::string apiBaseUrl, HttpSettings http,
               Clock now)
    : LoginToken(std::move(loginToken)),
      token_(std::move(token)),
      apiBaseUrl_(WithoutTrailingSlashes(std::move(apiBaseUrl))),
      http_(std::move(http)),
      pause_(std::move(now)) {}

template <typename Reply>
std::expected<Reply, SetError> DNSPod::exchange(
    const std::string& method, const Form& form,
    std::expected<Reply, Error> (*decode)(std::string_view), bool* sent) {
  std::expected<LoginPause::Ticket, Error> ticket = pause_.Admit();
  if (!ticket) return std::unexpected(SetError(ticket.error(), Failure::kPaused));
  HttpReply reply;
  if (sent) {
    *sent = true;
    HttpSettings once = http_;
    once.atMostOnce = true;
    reply = PostFormRequest(apiBaseUrl_ + "/" + method, form, once);
  } else {
    reply = PostFormRequest(apiBaseUrl_ + "/" + method, form, http_);
  }
  if (reply.error) return std::unexpected(reply.error);
  std::expected<Reply, Error> decoded = decode(reply.body);
  if (!decoded) return std::unexpected(decoded.error());
  ticket->Settle(VerdictOf(decoded->Status.Code));
  return std::move(*decoded);
}

Form DNSPod::publicRequest() const {
  Form form;
  form["login_token"] = {LoginToken};
  form["format"] = {"json"};
  return form;
}

SetError DNSPod::GetRecordList(const std::string& domain) {
  std::expected<std::shared_ptr<const korvu::RecordList>, SetError> list =
      listRecords(domain, nullptr);
  return list ? SetError(Error()) : list.error();
}

std::expected<std::shared_ptr<const korvu::RecordList>, SetError> DNSPod::listRecords(
    const std::string& domain, const DomainConfig* entry) {
  Form form = publicRequest();
  form["domain"] = {domain};
  // The entry's records only: a zone of thousands lists in pages, and the
  // entry's record may lie on any of them. Its name as the provider keeps
  // names; the listed names are compared without regard to case all the
  // same. An entry without a line takes a record on any line.
  if (entry) {
    form["sub_domain"] = {NewRecordName(*entry)};
    form["record_type"] = {RecordTypeName(entry->Type)};
    if (!entry->Line.empty()) form["record_line"] = {entry->Line};
  }
  std::expected<korvu::RecordList, SetError> list = exchange("Record.List", form, DecodeRecordList);
  if (!list) return std::unexpected(list.error());
  if (!IsSuccess(list->Status.Code) && list->Status.Code != kNoRecords) {
    return std::unexpected(Refused(redactToken(list->Status.Message), list->Status.Code));
  }
  if (list->Status.Code == kNoRecords) list->Records.clear();
  // One page of more: what it leaves out may be the entry's first record,
  // or the one that shows it exists.
  if (std::optional<std::uint64_t> total = TotalOf(*list); total && list->Records.size() < *total) {
    return std::unexpected(
        SetError(Error("the listing holds " + std::to_string(list->Records.size()) + " of its " +
                       std::to_string(*total) + " records"),
                 Failure::kProviderError));
  }

  auto kept = std::make_shared<const korvu::RecordList>(std::move(*list));
  std::shared_ptr<const korvu::RecordList> replaced;
  {
    std::lock_guard<std::mutex> lock(recordListMutex_);
    replaced = std::exchange(RecordList[domain], kept);
  }
  // `replaced` (perhaps thousands of records) is freed here, outside the lock.
  return kept;
}

std::expected<std::string, Error> DNSPod::GetDdnsRecordValue(const DomainConfig& entry) {
  std::expected<std::shared_ptr<const korvu::RecordList>, SetError> listed =
      listRecords(entry.Domain, &entry);
  if (!listed) return std::unexpected(listed.error());
  const RecordInfo* found = FindEntryRecord((*listed)->Records, entry);
  if (!found) {
    if (Error unproven = AbsenceUnproven(**listed)) return std::unexpected(std::move(unproven));
    return std::unexpected(Error(std::string(kRecordNotFound)));
  }
  if (found->Id.empty()) return std::unexpected(NoId());
  return found->Value;
}

std::expected<SetResult, SetError> DNSPod::SetDdnsRecord(const DomainConfig& entry,
                                                         const std::string& address,
                                                         const SetRequest& request) {
  // This call's own listing, never an overlapping call's: one that was sent
  // earlier and answered later would show the records as they were before
  // this call began, and a create must rest on a listing made after it.
  std::expected<std::shared_ptr<const korvu::RecordList>, SetError> listed =
      listRecords(entry.Domain, &entry);
  if (!listed) return std::unexpected(listed.error());
  std::shared_ptr<const korvu::RecordList> list = std::move(*listed);

  // The TTL the entry asks for, as the provider writes TTLs; empty: the
  // listed one stays.
  const std::string ttl = request.setTtl && entry.Ttl ? std::to_string(entry.Ttl) : "";
  RecordInfo made;
  const RecordInfo* found = FindEntryRecord(list->Records, entry);
  if (!found && !request.createdId.empty()) {
    // The record this process made, which the listing does not show yet: as
    // it was made, its value unknown.
    made.Id = request.createdId;
    made.Name = NewRecordName(entry);
    made.Type = RecordTypeName(entry.Type);
    made.Line = NewRecordLine(entry);
    made.Ttl = ttl.empty() ? std::to_string(kDefaultTtl) : ttl;
    // Appended, not assigned: g++ 12 at -O3 misreads assigning "1" here as an
    // overlapping copy (-Wrestrict).
    made.Enabled.append(1, '1');
    found = &made;
  }
  if (!found) {
    if (Error unproven = AbsenceUnproven(*list)) {
      return std::unexpected(SetError(std::move(unproven), Failure::kProviderError));
    }
    list.reset();
    if (!request.create) return std::unexpected(NotFound());
    return createRecord(entry, address, ttl);
  }
  if (found->Id.empty()) return std::unexpected(NoId());
  // Compared as addresses: a provider that writes the value in upper case or
  // with its zeros written out holds the address all the same.
  if (SameAddress(found->Value, address) && (ttl.empty() || found->Ttl == ttl)) {
    return SetOutcome::kAlreadyHeld;
  }
  return updateRecord(entry, *found, address, ttl);
}

std::expected<SetResult, SetError> DNSPod::updateRecord(const DomainConfig& entry,
                                                        const RecordInfo& found,
                                                        const std::string& address,
                                                        const std::string& ttl) {
  Form form = publicRequest();
  form["domain"] = {entry.Domain};
  form["record_id"] = {found.Id};
  // The name and line as listed: the entry's prefix may differ in case.
  form["sub_domain"] = {found.Name};
  form["record_line"] = {found.Line};
  form["value"] = {address};
  // Record.Ddns sets the value of A records only. A TTL, or any other type,
  // is set with Record.Modify, which replaces the whole record: it is sent
  // the record's own state and TTL (unless the entry names one), or the
  // provider would put the domain's TTL in place of the record's and enable
  // a record its owner disabled.
  // A state korvu does not know is never guessed: a guess switches a record
  // on or off behind its owner's back, so the entry fails instead.
  const bool modify = entry.Type != RecordType::kA || !ttl.empty();
  if (modify) {
    if (found.Enabled != "0" && found.Enabled != "1") {
      return std::unexpected(SetError(Error("the listed record's enabled is neither 0 nor 1"),
                                      Failure::kProviderError));
    }
    form["record_type"] = {RecordTypeName(entry.Type)};
    form["status"] = {found.Enabled == "1" ? "enable" : "disable"};
    form["ttl"] = {ttl.empty() ? found.Ttl : ttl};
    // Dropped unless sent: a weighted record would lose its share. (Of the
    // other fields the call resets, mx concerns MX records alone.)
    if (!found.Weight.empty()) form["weight"] = {found.Weight};
  }

  // The pause is asked again: an overlapping call may have been refused
  // since this one listed.
  std::expected<DdnsReply, SetError> set = modify
                                               ? exchange("Record.Modify", form, DecodeModifyReply)
                                               : exchange("Record.Ddns", form, DecodeDdnsReply);
  if (!set) return std::unexpected(set.error());
  if (modify && ttl.empty() && set->Status.Code == kModifyTtlRefused) {
    return setValueAlone(entry, found, std::move(form));
  }
  if (!IsSuccess(set->Status.Code)) {
    if (!ttl.empty() && set->Status.Code == kModifyTtlRefused) {
      return std::unexpected(Refused(kTtlRefused, set->Status.Code));
    }
    return std::unexpected(Refused("update record error", set->Status.Code));
  }
  SetResult updated(SetOutcome::kUpdated);
  updated.previous = found.Value;
  return updated;
}

std::expected<SetResult, SetError> DNSPod::setValueAlone(const DomainConfig& entry,
                                                         const RecordInfo& found, Form form) {
  // The record's own TTL, only sent back, was refused: the plan's least
  // rose since it was set. The value is set alone, and the record takes
  // the TTL the provider gives it, which a listing then reads.
  SetResult result(SetOutcome::kUpdated);
  result.refusedTtl = found.Ttl;
  result.previous = found.Value;
  form.erase("ttl");
  std::expected<DdnsReply, SetError> set = exchange("Record.Modify", form, DecodeModifyReply);
  if (!set) return std::unexpected(set.error());
  if (!IsSuccess(set->Status.Code)) {
    return std::unexpected(Refused("update record error", set->Status.Code));
  }
  std::expected<std::shared_ptr<const korvu::RecordList>, SetError> after =
      listRecords(entry.Domain, &entry);
  if (after) {
    if (const RecordInfo* now = FindEntryRecord((*after)->Records, entry)) {
      result.heldTtl = now->Ttl;
    }
  }
  return result;
}

std::expected<SetResult, SetError> DNSPod::createRecord(const DomainConfig& entry,
                                                        const std::string& address,
                                                        const std::string& ttl) {
  Form form = publicRequest();
  form["domain"] = {entry.Domain};
  form["sub_domain"] = {NewRecordName(entry)};
  form["record_type"] = {RecordTypeName(entry.Type)};
  form["record_line"] = {NewRecordLine(entry)};
  form["value"] = {address};
  form["ttl"] = {ttl.empty() ? std::to_string(kDefaultTtl) : ttl};
  bool sent = false;
  std::expected<CreateReply, SetError> created =
      exchange("Record.Create", form, DecodeCreateReply, &sent);
  // Once sent, a create without an answer that says may have made the
  // record: the cycle must know, and never send it again.
  if (!created) {
    if (!sent) return std::unexpected(created.error());
    return std::unexpected(SetError(Error(std::string(kCreateFailed)), created.error().failure()));
  }
  if (!IsSuccess(created->Status.Code)) {
    if (!ttl.empty() && created->Status.Code == kCreateTtlRefused) {
      return std::unexpected(Refused(kTtlRefused, created->Status.Code));
    }
    // An answer that names its refusal: nothing was made. One without a
    // code says nothing, and the record may exist.
    if (!created->Status.Code.empty()) {
      return std::unexpected(Refused(kCreateRefused, created->Status.Code));
    }
    return std::unexpected(Refused(kCreateFailed, created->Status.Code));
  }
  return SetResult(SetOutcome::kCreated, created->RecordId);
}

std::shared_ptr<const korvu::RecordList> DNSPod::CachedRecordListForTesting(
    const std::string& domain) const {
  return cachedRecordList(domain);
}

std::shared_ptr<const korvu::RecordList> DNSPod::cachedRecordList(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(recordListMutex_);
  auto it = RecordList.find(domain);
  return it == RecordList.end() ? nullptr : it->second;
}

std::string DNSPod::redactToken(std::string_view message) const {
  return MaskSecrets(message, {LoginToken, token_});
}

}  // namespace korvu
