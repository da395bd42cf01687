#include "korvu/dnspod.h"

#include <utility>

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

// What a failed call's status code means, for the notifications: the
// refusals as the pause reads them (VerdictOf), with "-2" over the rate.
Failure FailureOf(const std::string& code) {
  if (VerdictOf(code) == LoginPause::Verdict::kBanned) return Failure::kBanned;
  if (code == "-2") return Failure::kOverRate;
  if (VerdictOf(code) == LoginPause::Verdict::kRefused) return Failure::kLoginRefused;
  return Failure::kProviderError;
}

// The error of a call whose reply carried the failed status `code`.
SetError Refused(std::string text, const std::string& code) {
  return SetError(Error(std::move(text)), FailureOf(code), code);
}

}  // namespace

DNSPod::DNSPod(std::string loginToken, std::string token, std::string apiBaseUrl, HttpSettings http,
               Clock now)
    : LoginToken(std::move(loginToken)),
      token_(std::move(token)),
      apiBaseUrl_(std::move(apiBaseUrl)),
      http_(std::move(http)),
      pause_(std::move(now)) {}

template <typename Reply>
std::expected<Reply, SetError> DNSPod::exchange(
    const std::string& method, const Form& form,
    std::expected<Reply, Error> (*decode)(std::string_view)) {
  std::expected<LoginPause::Ticket, Error> ticket = pause_.Admit();
  if (!ticket) return std::unexpected(SetError(ticket.error(), Failure::kPaused));
  HttpReply reply = PostFormRequest(apiBaseUrl_ + "/" + method, form, http_);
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
  Form form = publicRequest();
  form["domain"] = {domain};
  std::expected<korvu::RecordList, SetError> list = exchange("Record.List", form, DecodeRecordList);
  if (!list) return list.error();
  if (!IsSuccess(list->Status.Code)) {
    return Refused(redactToken(list->Status.Message), list->Status.Code);
  }

  auto entry = std::make_shared<const korvu::RecordList>(std::move(*list));
  std::shared_ptr<const korvu::RecordList> replaced;
  {
    std::lock_guard<std::mutex> lock(recordListMutex_);
    replaced = std::exchange(RecordList[domain], std::move(entry));
  }
  // `replaced` (perhaps thousands of records) is freed here, outside the lock.
  return Error();
}

std::expected<SetOutcome, SetError> DNSPod::SetDdnsRecord(const DomainConfig& entry,
                                                          const std::string& address) {
  const std::string& domain = entry.Domain;
  const std::string& subDomain = entry.Prefix;
  if (SetError error = GetRecordList(domain)) return std::unexpected(std::move(error));
  const SetError notFound(Error("record not found"), Failure::kRecordNotFound);
  // The entry most recently stored for the domain: this call's own reply or
  // that of an overlapping call for the same domain, a successful listing
  // either way.
  std::shared_ptr<const korvu::RecordList> list = cachedRecordList(domain);
  if (!list) return std::unexpected(notFound);

  const RecordInfo* found = nullptr;
  for (const RecordInfo& record : list->Records) {
    if (record.Name == subDomain && record.Type == RecordTypeName(entry.Type)) {
      found = &record;
      break;
    }
  }
  if (!found || found->Id.empty()) return std::unexpected(notFound);
  if (found->Value == address) return SetOutcome::kAlreadyHeld;

  Form form = publicRequest();
  form["domain"] = {domain};
  form["record_id"] = {found->Id};
  form["sub_domain"] = {subDomain};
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
  list.reset();

  // The pause is asked again: an overlapping call may have been refused
  // since this one listed.
  std::expected<DdnsReply, SetError> set = modify
                                               ? exchange("Record.Modify", form, DecodeModifyReply)
                                               : exchange("Record.Ddns", form, DecodeDdnsReply);
  if (!set) return std::unexpected(set.error());
  if (!IsSuccess(set->Status.Code)) {
    return std::unexpected(Refused("update record error", set->Status.Code));
  }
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
