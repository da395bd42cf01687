#include "korvu/dnspod/api3_reply.h"

#include <iterator>
#include <span>
#include <utility>

#include "korvu/dnspod/reply_decode.h"

namespace korvu {
namespace {

// The keys korvu reads. A ModifyDynamicDNS or CreateRecord reply reads those
// before kRecordList only.
enum : int {
  kResponse,
  kError,
  kCode,
  kMessage,
  kRequestId,
  kResponseRecordId,
  kRecordList,
  kRecordId,
  kTtl,
  kName,
  kType,
  kValue,
  kLine,
  kLineId,
  kCountInfo,
  kTotalCount,
};
constexpr ReplyKey kKeys[] = {
    {kReplyTop, "Response", ReplyType::kObject},
    {kResponse, "Error", ReplyType::kObject},
    {kError, "Code", ReplyType::kText},
    {kError, "Message", ReplyType::kText},
    {kResponse, "RequestId", ReplyType::kText},
    {kResponse, "RecordId", ReplyType::kInteger},
    {kResponse, "RecordList", ReplyType::kObjectList, "record"},
    {kRecordList, "RecordId", ReplyType::kInteger},
    {kRecordList, "TTL", ReplyType::kInteger},
    {kRecordList, "Name", ReplyType::kText},
    {kRecordList, "Type", ReplyType::kText},
    {kRecordList, "Value", ReplyType::kText},
    {kRecordList, "Line", ReplyType::kText},
    {kRecordList, "LineId", ReplyType::kText},
    {kResponse, "RecordCountInfo", ReplyType::kObject},
    {kCountInfo, "TotalCount", ReplyType::kInteger},
};
static_assert(std::size(kKeys) == kTotalCount + 1);

class Api3ReplySink : public ReplySink {
 public:
  explicit Api3ReplySink(Api3Reply& reply) : reply_(reply) {}

  void Reset(int key) override {
    switch (key) {
      case kResponse:
        reply_ = {};
        break;
      case kError:
        reply_.HasError = true;
        reply_.ErrorCode.clear();
        reply_.ErrorMessage.clear();
        break;
      case kRecordList:
        reply_.Records.clear();
        reply_.HasRecordList = false;
        break;
      case kCountInfo:
      case kTotalCount:
        reply_.TotalCount.reset();
        break;
      case kResponseRecordId:
        reply_.RecordId.reset();
        break;
      case kRecordId:
        reply_.Records.back().RecordId.reset();
        break;
      case kTtl:
        reply_.Records.back().Ttl.reset();
        break;
      default:
        text(key).clear();
    }
  }
  void BeginObject(int key) override {
    if (key == kResponse) reply_.HasResponse = true;
  }
  void BeginList(int) override { reply_.HasRecordList = true; }
  void AddItem(int) override { reply_.Records.emplace_back(); }
  void SetText(int key, std::string value) override { text(key) = std::move(value); }
  void SetInteger(int key, std::int64_t value) override {
    if (key == kResponseRecordId) {
      reply_.RecordId = value;
      return;
    }
    if (key == kTotalCount) {
      reply_.TotalCount = value;
      return;
    }
    Api3Record& record = reply_.Records.back();
    (key == kRecordId ? record.RecordId : record.Ttl) = value;
  }

 private:
  std::string& text(int key) {
    switch (key) {
      case kCode:
        return reply_.ErrorCode;
      case kMessage:
        return reply_.ErrorMessage;
      case kRequestId:
        return reply_.RequestId;
      case kName:
        return reply_.Records.back().Name;
      case kType:
        return reply_.Records.back().Type;
      case kValue:
        return reply_.Records.back().Value;
      case kLine:
        return reply_.Records.back().Line;
      default:
        return reply_.Records.back().LineId;
    }
  }

  Api3Reply& reply_;
};

std::expected<Api3Reply, Error> Decode(std::string_view body, std::span<const ReplyKey> keys) {
  Api3Reply reply;
  Api3ReplySink sink(reply);
  if (Error error = DecodeReply(body, keys, sink)) return std::unexpected(std::move(error));
  return reply;
}

}  // namespace

Api3ErrorKind ClassifyApi3Error(std::string_view code) {
  using K = Api3ErrorKind;
  if (code.empty()) return K::kNoCode;
  if (code == "AuthFailure.SignatureExpire") return K::kClockOff;
  if (code == "AuthFailure.UnauthorizedOperation" || code.starts_with("UnauthorizedOperation") ||
      code.starts_with("OperationDenied.")) {
    return K::kDomainDenied;
  }
  if (code == "LimitExceeded.FailedLoginLimitExceeded") return K::kLoginsBanned;
  if (code == "AuthFailure" || code.starts_with("AuthFailure.") ||
      code == "FailedOperation.LoginFailed" || code == "FailedOperation.LoginAreaNotAllowed" ||
      code.ends_with(".AccountIsBanned") || code == "IpInBlacklist" || code == "IpNotInWhitelist") {
    return K::kLoginRefused;
  }
  if (code.starts_with("RequestLimitExceeded")) return K::kOverRate;
  if (code == "ResourceNotFound.NoDataOfRecord") return K::kRecordNotFound;
  return K::kOther;
}

std::expected<Api3Reply, Error> DecodeDescribeRecordListReply(std::string_view body) {
  return Decode(body, kKeys);
}

std::expected<Api3Reply, Error> DecodeModifyDynamicDnsReply(std::string_view body) {
  return Decode(body, std::span(kKeys).first(kRecordList));
}

std::expected<Api3Reply, Error> DecodeCreateRecordReply(std::string_view body) {
  return Decode(body, std::span(kKeys).first(kRecordList));
}

}  // namespace korvu
