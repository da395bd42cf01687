// The token API's replies (Record.List, Record.Ddns, Record.Modify,
// Record.Create) and their strict decoding.

#ifndef KORVU_DNSPOD_DNSPOD_REPLY_H_
#define KORVU_DNSPOD_DNSPOD_REPLY_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/error.h"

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
  // A weighted record's weight, a number in the reply given as its decimal
  // text (or a text); empty for null, a record without one.
  std::string Weight;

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
  // "info"."record_total": how many records the listing's filters let
  // through, of which this reply holds one page; a text in the reply, or a
  // number given as its decimal text; empty when absent.
  std::string RecordTotal;
  // "records" was a list: null or absent, the reply lists nothing, not even
  // that there are no records.
  bool HasRecords = false;
  std::vector<RecordInfo> Records;

  bool operator==(const RecordList&) const = default;
};

// The Record.Ddns reply, and the Record.Modify one: only their status code is
// read.
struct DdnsStatus {
  std::string Code;  // "1" means success

  bool operator==(const DdnsStatus&) const = default;
};
struct DdnsReply {
  DdnsStatus Status;

  bool operator==(const DdnsReply&) const = default;
};

// The Record.Create reply: its status code and the new record's id.
struct CreateReply {
  DdnsStatus Status;
  // "record"."id": a text in the reply, or a number given as its decimal
  // text; empty when absent.
  std::string RecordId;

  bool operator==(const CreateReply&) const = default;
};

// Decode a reply body, by the rules of DecodeReply (korvu/dnspod/reply_decode.h):
// one JSON document whose top level is an object or null; unnamed keys are
// skipped at every level; a named key that is absent or null leaves its
// field empty; a named key holding another JSON type than a text (the
// records: a list of objects; the status and a created record: an object; a
// created record's id, a record's weight and the listing's record_total: a
// text or an integer)
// fails. Never throws.
std::expected<RecordList, Error> DecodeRecordList(std::string_view body);
std::expected<DdnsReply, Error> DecodeDdnsReply(std::string_view body);
std::expected<DdnsReply, Error> DecodeModifyReply(std::string_view body);
std::expected<CreateReply, Error> DecodeCreateReply(std::string_view body);

}  // namespace korvu

#endif  // KORVU_DNSPOD_DNSPOD_REPLY_H_
