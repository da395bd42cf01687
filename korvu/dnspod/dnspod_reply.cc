#include "korvu/dnspod/dnspod_reply.h"

#include <iterator>
#include <span>
#include <utility>

#include "korvu/dnspod/reply_decode.h"

namespace korvu {
namespace {

// The keys korvu reads in the token API's replies. A Record.Ddns or
// Record.Modify reply reads the first two only.
enum : int { kStatus, kCode, kMessage, kCreatedAt, kRecords, kFirstRecordKey };
constexpr int kRecordFieldCount = 15;
constexpr ReplyKey kKeys[] = {
    {kReplyTop, "status", ReplyType::kObject},
    {kStatus, "code", ReplyType::kText},
    {kStatus, "message", ReplyType::kText},
    {kStatus, "created_at", ReplyType::kText},
    {kReplyTop, "records", ReplyType::kObjectList, "record"},
    {kRecords, "id", ReplyType::kText},
    {kRecords, "ttl", ReplyType::kText},
    {kRecords, "value", ReplyType::kText},
    {kRecords, "enabled", ReplyType::kText},
    {kRecords, "status", ReplyType::kText},
    {kRecords, "updated_on", ReplyType::kText},
    {kRecords, "name", ReplyType::kText},
    {kRecords, "line", ReplyType::kText},
    {kRecords, "line_id", ReplyType::kText},
    {kRecords, "type", ReplyType::kText},
    {kRecords, "monitor_status", ReplyType::kText},
    {kRecords, "remark", ReplyType::kText},
    {kRecords, "use_aqb", ReplyType::kText},
    {kRecords, "mx", ReplyType::kText},
    {kRecords, "weight", ReplyType::kTextOrInteger},
    {kReplyTop, "info", ReplyType::kObject},
    {kFirstRecordKey + kRecordFieldCount, "record_total", ReplyType::kTextOrInteger},
};
// The record fields, in the order of their keys above.
constexpr std::string RecordInfo::*kRecordFields[] = {
    &RecordInfo::Id,     &RecordInfo::Ttl,       &RecordInfo::Value,         &RecordInfo::Enabled,
    &RecordInfo::Status, &RecordInfo::UpdatedOn, &RecordInfo::Name,          &RecordInfo::Line,
    &RecordInfo::LineId, &RecordInfo::Type,      &RecordInfo::MonitorStatus, &RecordInfo::Remark,
    &RecordInfo::UseAqb, &RecordInfo::Mx,        &RecordInfo::Weight,
};
static_assert(std::size(kRecordFields) == kRecordFieldCount);
// The listing's "info" and its one key korvu reads, after the records'.
enum : int { kInfo = kFirstRecordKey + kRecordFieldCount, kRecordTotal };
static_assert(std::size(kKeys) == kRecordTotal + 1);

// Fills a status and, when given, a record list.
class TokenReplySink : public ReplySink {
 public:
  // `records`, `hasRecords` and `recordTotal`, for a listing, or all null.
  TokenReplySink(ReplyStatus& status, std::vector<RecordInfo>* records = nullptr,
                 bool* hasRecords = nullptr, std::string* recordTotal = nullptr)
      : status_(status), records_(records), hasRecords_(hasRecords), recordTotal_(recordTotal) {}

  void Reset(int key) override {
    if (key == kStatus) {
      status_ = {};
    } else if (key == kRecords) {
      records_->clear();
      *hasRecords_ = false;
    } else if (key == kInfo) {
      recordTotal_->clear();
    } else {
      text(key).clear();
    }
  }
  void BeginList(int) override { *hasRecords_ = true; }
  void AddItem(int) override { records_->emplace_back(); }
  void SetText(int key, std::string value) override { text(key) = std::move(value); }

 private:
  std::string& text(int key) {
    switch (key) {
      case kCode:
        return status_.Code;
      case kMessage:
        return status_.Message;
      case kCreatedAt:
        return status_.CreatedAt;
      case kRecordTotal:
        return *recordTotal_;
      default:
        return records_->back().*kRecordFields[key - kFirstRecordKey];
    }
  }

  ReplyStatus& status_;
  std::vector<RecordInfo>* records_;
  bool* hasRecords_;
  std::string* recordTotal_;
};

// The keys of a Record.Create reply.
enum : int { kCreateStatus, kCreateCode, kCreateRecord, kCreateId };
constexpr ReplyKey kCreateKeys[] = {
    {kReplyTop, "status", ReplyType::kObject},
    {kCreateStatus, "code", ReplyType::kText},
    {kReplyTop, "record", ReplyType::kObject},
    {kCreateRecord, "id", ReplyType::kTextOrInteger},
};

class CreateReplySink : public ReplySink {
 public:
  explicit CreateReplySink(CreateReply& reply) : reply_(reply) {}

  void Reset(int key) override {
    if (key == kCreateStatus || key == kCreateCode) reply_.Status = {};
    if (key == kCreateRecord || key == kCreateId) reply_.RecordId.clear();
  }
  void SetText(int key, std::string value) override {
    (key == kCreateCode ? reply_.Status.Code : reply_.RecordId) = std::move(value);
  }

 private:
  CreateReply& reply_;
};

}  // namespace

std::expected<RecordList, Error> DecodeRecordList(std::string_view body) {
  RecordList list;
  TokenReplySink sink(list.Status, &list.Records, &list.HasRecords, &list.RecordTotal);
  if (Error error = DecodeReply(body, kKeys, sink)) return std::unexpected(std::move(error));
  return list;
}

std::expected<DdnsReply, Error> DecodeDdnsReply(std::string_view body) {
  DdnsReply reply;
  ReplyStatus status;
  TokenReplySink sink(status);
  if (Error error = DecodeReply(body, std::span(kKeys).first(kCode + 1), sink)) {
    return std::unexpected(std::move(error));
  }
  reply.Status.Code = std::move(status.Code);
  return reply;
}

std::expected<DdnsReply, Error> DecodeModifyReply(std::string_view body) {
  return DecodeDdnsReply(body);
}

std::expected<CreateReply, Error> DecodeCreateReply(std::string_view body) {
  CreateReply reply;
  CreateReplySink sink(reply);
  if (Error error = DecodeReply(body, kCreateKeys, sink)) return std::unexpected(std::move(error));
  return reply;
}

}  // namespace korvu
