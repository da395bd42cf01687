// The replies of DNSPod's API 3.0 (Tencent Cloud): {"Response": {...,
// "RequestId"}}, with "Error": {"Code", "Message"} when the call failed.

#ifndef KORVU_DNSPOD_API3_REPLY_H_
#define KORVU_DNSPOD_API3_REPLY_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/error.h"

namespace korvu {

// One record of a DescribeRecordList reply: the fields korvu reads. The two
// numbers are kept exactly as the provider sends them; an absent or null one
// is no value.
struct Api3Record {
  std::optional<std::int64_t> RecordId;
  std::optional<std::int64_t> Ttl;
  std::string Name;
  std::string Type;
  std::string Value;
  std::string Line;
  std::string LineId;  // a text, such as "0"

  bool operator==(const Api3Record&) const = default;
};

struct Api3Reply {
  bool HasResponse = false;  // the reply's "Response" is an object
  bool HasError = false;     // ... holding the key "Error", whatever its value
  std::string ErrorCode;     // Error.Code; may be empty even when HasError
  std::string ErrorMessage;
  std::string RequestId;
  // Response.RecordId: the record a CreateRecord made (or an update set).
  std::optional<std::int64_t> RecordId;
  std::vector<Api3Record> Records;  // Response.RecordList
  // Response.RecordList was a list: null or absent, the reply lists nothing.
  bool HasRecordList = false;
  // Response.RecordCountInfo.TotalCount: how many records the listing's
  // filters let through, of which RecordList holds one page.
  std::optional<std::int64_t> TotalCount;

  // A Response object without an Error key: the call succeeded. Anything
  // else ("Response": null, "Error": {} or null, no Response) did not.
  bool Succeeded() const { return HasResponse && !HasError; }

  bool operator==(const Api3Reply&) const = default;
};

// What an API 3.0 error code says, by the provider's published list of codes
// (the common codes and those of DNSPod's version 2021-03-23). The one place
// where codes are told apart: what pauses, and what a failure is called,
// both follow from it.
enum class Api3ErrorKind {
  kNoCode,          // an Error without a Code: it says nothing
  kClockOff,        // AuthFailure.SignatureExpire: this machine's clock is off
  kLoginRefused,    // the key or the account is refused
  kLoginsBanned,    // LimitExceeded.FailedLoginLimitExceeded: banned a while
  kOverRate,        // RequestLimitExceeded*: over the request rate
  kDomainDenied,    // the key may not touch this domain
  kRecordNotFound,  // ResourceNotFound.NoDataOfRecord
  kOther,           // any other code: the entry fails, the key is fine
};

// The kind of `code` (Error.Code as the provider sent it, compared byte for
// byte):
// - kLoginRefused: AuthFailure and AuthFailure.* but SignatureExpire and
//   UnauthorizedOperation, FailedOperation.LoginFailed,
//   FailedOperation.LoginAreaNotAllowed, any *.AccountIsBanned, IpInBlacklist
//   and IpNotInWhitelist;
// - kDomainDenied: UnauthorizedOperation*, AuthFailure.UnauthorizedOperation
//   (CAM's usual denial) and OperationDenied.*;
// - kOther: the bare LimitExceeded (a quota), every other LimitExceeded.*
//   (RecordTtlLimit, SubdomainLevelLimit, ...) and any code not named here.
Api3ErrorKind ClassifyApi3Error(std::string_view code);

// Decode a reply as strictly as the token API's (korvu/dnspod/reply_decode.h): the
// named keys are Response (an object) and in it Error (an object with the
// texts Code and Message), RequestId (a text) and, for a listing, RecordList
// (a list of records whose RecordId and TTL are integers within 64 bits and
// whose Name, Type, Value, Line and LineId are texts) with
// RecordCountInfo.TotalCount (an integer within 64 bits), RecordId (an
// integer within 64 bits). Any other key is only checked for the JSON grammar. A
// ModifyDynamicDNS or CreateRecord reply is read without RecordList.
std::expected<Api3Reply, Error> DecodeDescribeRecordListReply(std::string_view body);
std::expected<Api3Reply, Error> DecodeModifyDynamicDnsReply(std::string_view body);
std::expected<Api3Reply, Error> DecodeCreateRecordReply(std::string_view body);

}  // namespace korvu

#endif  // KORVU_DNSPOD_API3_REPLY_H_
