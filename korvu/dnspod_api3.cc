#include "korvu/dnspod_api3.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "korvu/redact.h"
#include "korvu/tc3_signature.h"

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

Verdicts VerdictsOf(const std::string& code) {
  using V = LoginPause::Verdict;
  if (code == "AuthFailure.SignatureExpire") return {V::kUnknown, V::kUnknown};
  if (code.starts_with("AuthFailure.") || code == "AuthFailure" ||
      code.starts_with("RequestLimitExceeded") || code.starts_with("LimitExceeded")) {
    return {V::kRefused, V::kUnknown};
  }
  if (code.starts_with("UnauthorizedOperation")) return {V::kAccepted, V::kRefused};
  return {V::kAccepted, V::kAccepted};
}

// What a failed reply's code means, for the notifications: the pauses'
// table (VerdictsOf) read as a category, so that the two never disagree.
Failure FailureOf(const std::string& code) {
  using V = LoginPause::Verdict;
  const Verdicts verdicts = VerdictsOf(code);
  if (verdicts.account == V::kBanned) return Failure::kBanned;
  if (verdicts.account == V::kRefused) {
    return code.starts_with("RequestLimitExceeded") || code.starts_with("LimitExceeded")
               ? Failure::kOverRate
               : Failure::kLoginRefused;
  }
  if (verdicts.domain == V::kRefused) return Failure::kKeyNotAllowed;
  if (code == "ResourceNotFound.NoDataOfRecord") return Failure::kRecordNotFound;
  return Failure::kProviderError;
}

// The error of a reply that failed with `code`.
SetError Refused(std::string text, const std::string& code) {
  return SetError(Error(std::move(text)), FailureOf(code), code);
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
      apiBaseUrl_(std::move(apiBaseUrl)),
      host_(HostOfUrl(apiBaseUrl_)),
      http_(std::move(http)),
      now_(now),
      wallNow_(std::move(wallNow)),
      pause_(std::move(now)) {}

DNSPodApi3::~DNSPodApi3() { OPENSSL_cleanse(secretKey_.data(), secretKey_.size()); }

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
    std::expected<Api3Reply, Error> (*decode)(std::string_view)) {
  // The domain's pause first: a call it stops must not take the account's
  // one probe after a pause.
  std::expected<LoginPause::Ticket, Error> domainTicket = domainPause(domain).Admit();
  if (!domainTicket)
    return std::unexpected(SetError(domainTicket.error(), Failure::kKeyNotAllowed));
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
  HttpReply reply = PostRequest(apiBaseUrl_ + "/", body, headers, http_);
  if (reply.error) return std::unexpected(reply.error);
  std::expected<Api3Reply, Error> decoded = decode(reply.body);
  if (!decoded) return std::unexpected(decoded.error());
  // Not an answer of this API at all (a stray proxy's JSON, say): it tells
  // nothing about the key.
  if (!decoded->HasResponse) return std::unexpected(Error("reply has no Response"));
  const Verdicts verdicts = VerdictsOf(decoded->ErrorCode);
  ticket->Settle(verdicts.account);
  domainTicket->Settle(verdicts.domain);
  noteClock(decoded->ErrorCode == "AuthFailure.SignatureExpire");
  return std::move(*decoded);
}

std::expected<SetOutcome, SetError> DNSPodApi3::SetDdnsRecord(const DomainConfig& entry,
                                                              const std::string& address) {
  const char* type = RecordTypeName(entry.Type);
  Json list = {{"Domain", entry.Domain},
               {"Subdomain", entry.Prefix},
               {"RecordType", type},
               {"Limit", kListLimit}};
  std::expected<Api3Reply, SetError> listed =
      call("DescribeRecordList", JsonText(list), entry.Domain, DecodeDescribeRecordListReply);
  if (!listed) return std::unexpected(listed.error());
  const SetError notFound(Error("record not found"), Failure::kRecordNotFound);
  if (listed->ErrorCode == "ResourceNotFound.NoDataOfRecord") return std::unexpected(notFound);
  if (!listed->Succeeded()) {
    return std::unexpected(
        Refused(masked(listed->ErrorCode + ": " + listed->ErrorMessage), listed->ErrorCode));
  }
  const Api3Record* found = nullptr;
  for (const Api3Record& record : listed->Records) {
    if (record.Name == entry.Prefix && record.Type == type) {
      found = &record;
      break;
    }
  }
  // Without its TTL the update would give the record the domain's.
  if (!found || !found->RecordId || !found->Ttl) return std::unexpected(notFound);
  if (found->Value == address) return SetOutcome::kAlreadyHeld;

  Json modify = {
      {"Domain", entry.Domain},    {"SubDomain", entry.Prefix},     {"RecordId", *found->RecordId},
      {"RecordLine", found->Line}, {"RecordLineId", found->LineId}, {"Value", address},
      {"Ttl", *found->Ttl}};
  std::expected<Api3Reply, SetError> modified =
      call("ModifyDynamicDNS", JsonText(modify), entry.Domain, DecodeModifyDynamicDnsReply);
  if (!modified) return std::unexpected(modified.error());
  if (!modified->Succeeded()) {
    return std::unexpected(Refused("update record error", modified->ErrorCode));
  }
  return SetOutcome::kUpdated;
}

}  // namespace korvu
