#include "korvu/dnspod.h"

#include <utility>

#include "korvu/address.h"
#include "korvu/record_match.h"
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

// What a decoded reply's status code says about the login: any code but a
// refusal means that the login was accepted.
LoginPause::Verdict VerdictOf(const std::string& code) {
  if (code == "-8") return LoginPause::Verdict::kBanned;
  if (IsRefusal(code)) return LoginPause::Verdict::kRefused;
  return LoginPause::Verdict::kAccepted;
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
std::expected<Reply, Error> DNSPod::exchange(
    const std::string& method, const Form& form,
    std::expected<Reply, Error> (*decode)(std::string_view)) {
  std::expected<LoginPause::Ticket, Error> ticket = pause_.Admit();
  if (!ticket) return std::unexpected(ticket.error());
  HttpReply reply = PostFormRequest(apiBaseUrl_ + "/" + method, form, http_);
  if (reply.error) return std::unexpected(reply.error);
  std::expected<Reply, Error> decoded = decode(reply.body);
  if (decoded) ticket->Settle(VerdictOf(decoded->Status.Code));
  return decoded;
}

Form DNSPod::publicRequest() const {
  Form form;
  form["login_token"] = {LoginToken};
  form["format"] = {"json"};
  return form;
}

Error DNSPod::GetRecordList(const std::string& domain) {
  Form form = publicRequest();
  form["domain"] = {domain};
  std::expected<korvu::RecordList, Error> list = exchange("Record.List", form, DecodeRecordList);
  if (!list) return list.error();
  if (!IsSuccess(list->Status.Code)) return Error(redactToken(list->Status.Message));

  auto entry = std::make_shared<const korvu::RecordList>(std::move(*list));
  std::shared_ptr<const korvu::RecordList> replaced;
  {
    std::lock_guard<std::mutex> lock(recordListMutex_);
    replaced = std::exchange(RecordList[domain], std::move(entry));
  }
  // `replaced` (perhaps thousands of records) is freed here, outside the lock.
  return Error();
}

std::expected<RecordInfo, Error> DNSPod::listRecord(const DomainConfig& entry) {
  if (Error error = GetRecordList(entry.Domain)) return std::unexpected(error);
  // The entry most recently stored for the domain: this call's own reply or
  // that of an overlapping call for the same domain, a successful listing
  // either way.
  std::shared_ptr<const korvu::RecordList> list = cachedRecordList(entry.Domain);
  const RecordInfo* found = list ? FindEntryRecord(list->Records, entry) : nullptr;
  if (!found || found->Id.empty()) return std::unexpected(Error("record not found"));
  return *found;
}

std::expected<std::string, Error> DNSPod::GetDdnsRecordValue(const DomainConfig& entry) {
  std::expected<RecordInfo, Error> found = listRecord(entry);
  if (!found) return std::unexpected(found.error());
  return std::move(found->Value);
}

std::expected<SetOutcome, Error> DNSPod::SetDdnsRecord(const DomainConfig& entry,
                                                       const std::string& address) {
  std::expected<RecordInfo, Error> found = listRecord(entry);
  if (!found) return std::unexpected(found.error());
  if (SameAddress(found->Value, address)) return SetOutcome::kAlreadyHeld;

  Form form = publicRequest();
  form["domain"] = {entry.Domain};
  form["record_id"] = {found->Id};
  form["sub_domain"] = {entry.Prefix};
  form["record_line"] = {found->Line};
  form["value"] = {address};
  // Record.Ddns sets A records only. Any other type is set with
  // Record.Modify, which replaces the whole record: it is sent the record's
  // own TTL and state, or the provider would put the domain's TTL in place
  // of the record's and enable a record its owner disabled.
  const bool modify = entry.Type != RecordType::kA;
  if (modify) {
    form["record_type"] = {RecordTypeName(entry.Type)};
    form["status"] = {found->Enabled == "1" ? "enable" : "disable"};
    form["ttl"] = {found->Ttl};
  }

  // The pause is asked again: an overlapping call may have been refused
  // since this one listed.
  std::expected<DdnsReply, Error> set = modify ? exchange("Record.Modify", form, DecodeModifyReply)
                                               : exchange("Record.Ddns", form, DecodeDdnsReply);
  if (!set) return std::unexpected(set.error());
  if (!IsSuccess(set->Status.Code)) return std::unexpected(Error("update record error"));
  return SetOutcome::kUpdated;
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
