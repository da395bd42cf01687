// Fuzz target for API 3.0 replies: arbitrary bytes through the decoders,
// the DescribeRecordList, the ModifyDynamicDNS and the CreateRecord one. What
// the first accepts the others accept, with the same error, request id and
// record id; an accepted body
// has no NUL byte and holds an object or null; what is kept is never larger
// than the body; a body that nlohmann::json parses into a document gives the
// values read from that document apart from the decoder (ids and TTLs
// exactly); and a decoded reply written out as JSON decodes to itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvu/dnspod/api3_reply.h"

#include "fuzz/fuzz_check.h"

namespace {

using Json = nlohmann::json;

std::size_t KeptBytes(const korvu::Api3Reply& reply) {
  std::size_t n = reply.ErrorCode.size() + reply.ErrorMessage.size() + reply.RequestId.size();
  if (reply.RecordId) ++n;
  for (const korvu::Api3Record& r : reply.Records) {
    n += r.Name.size() + r.Type.size() + r.Value.size() + r.Line.size() + r.LineId.size();
    if (r.RecordId) ++n;  // at least one digit each
    if (r.Ttl) ++n;
  }
  return n;
}

Json ToJson(const korvu::Api3Reply& reply) {
  if (!reply.HasResponse) return Json::object();
  Json records = Json::array();
  for (const korvu::Api3Record& r : reply.Records) {
    Json record = {{"Name", r.Name}, {"Type", r.Type},     {"Value", r.Value},
                   {"Line", r.Line}, {"LineId", r.LineId}, {"RecordId", nullptr},
                   {"TTL", nullptr}};
    if (r.RecordId) record["RecordId"] = *r.RecordId;
    if (r.Ttl) record["TTL"] = *r.Ttl;
    records.push_back(record);
  }
  Json response = {{"RequestId", reply.RequestId}, {"RecordId", nullptr}};
  if (reply.HasRecordList) response["RecordList"] = records;
  if (reply.TotalCount) response["RecordCountInfo"] = {{"TotalCount", *reply.TotalCount}};
  if (reply.HasError) {
    response["Error"] = {{"Code", reply.ErrorCode}, {"Message", reply.ErrorMessage}};
  }
  if (reply.RecordId) response["RecordId"] = *reply.RecordId;
  return {{"Response", response}};
}

// An integer of `object` at `key` into `field`: absent and null leave it
// empty; false when it holds another type or lies beyond 64 bits.
bool Integer(const Json& object, const char* key, std::optional<std::int64_t>& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    field = it->get<std::int64_t>();
  } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX) {
    field = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else {
    return false;
  }
  return true;
}

// A text of `object` at `key`: absent and null read as empty; nothing when
// it holds another type.
std::optional<std::string> Text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reply as read from a parsed document, or nothing where a named key
// holds the wrong type (as far as this can tell).
std::optional<korvu::Api3Reply> FromDocument(const Json& doc) {
  korvu::Api3Reply reply;
  if (doc.is_null()) return reply;
  if (!doc.is_object()) return std::nullopt;
  auto response = doc.find("Response");
  if (response == doc.end() || response->is_null()) return reply;
  if (!response->is_object()) return std::nullopt;
  reply.HasResponse = true;
  auto error = response->find("Error");
  if (error != response->end()) reply.HasError = true;
  if (error != response->end() && !error->is_null()) {
    if (!error->is_object()) return std::nullopt;
    auto code = Text(*error, "Code");
    auto message = Text(*error, "Message");
    if (!code || !message) return std::nullopt;
    reply.ErrorCode = *code;
    reply.ErrorMessage = *message;
  }
  auto requestId = Text(*response, "RequestId");
  if (!requestId) return std::nullopt;
  reply.RequestId = *requestId;
  if (!Integer(*response, "RecordId", reply.RecordId)) return std::nullopt;
  auto counts = response->find("RecordCountInfo");
  if (counts != response->end() && !counts->is_null()) {
    if (!counts->is_object() || !Integer(*counts, "TotalCount", reply.TotalCount)) {
      return std::nullopt;
    }
  }
  auto list = response->find("RecordList");
  if (list == response->end() || list->is_null()) return reply;
  if (!list->is_array()) return std::nullopt;
  reply.HasRecordList = true;
  for (const Json& item : *list) {
    korvu::Api3Record& record = reply.Records.emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object()) return std::nullopt;
    for (auto [key, field] : {std::pair{"Name", &record.Name},
                              {"Type", &record.Type},
                              {"Value", &record.Value},
                              {"Line", &record.Line},
                              {"LineId", &record.LineId}}) {
      auto text = Text(item, key);
      if (!text) return std::nullopt;
      *field = *text;
    }
    if (!Integer(item, "RecordId", record.RecordId) || !Integer(item, "TTL", record.Ttl)) {
      return std::nullopt;
    }
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto listed = korvu::DecodeDescribeRecordListReply(body);
  const auto modified = korvu::DecodeModifyDynamicDnsReply(body);
  const auto created = korvu::DecodeCreateRecordReply(body);
  if (!listed) return 0;
  FUZZ_CHECK(body.find('\0') == std::string_view::npos);
  std::size_t start = body.find_first_not_of(" \t\r\n", body.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  FUZZ_CHECK(start != std::string_view::npos && (body[start] == '{' || body[start] == 'n'));
  FUZZ_CHECK(KeptBytes(*listed) <= body.size());
  FUZZ_CHECK(modified);
  FUZZ_CHECK(modified->HasResponse == listed->HasResponse);
  FUZZ_CHECK(modified->HasError == listed->HasError);
  FUZZ_CHECK(modified->ErrorCode == listed->ErrorCode);
  FUZZ_CHECK(modified->RequestId == listed->RequestId);
  FUZZ_CHECK(modified->RecordId == listed->RecordId);
  FUZZ_CHECK(modified->Records.empty());
  FUZZ_CHECK(created && *created == *modified);

  // A document the library parses (no duplicate keys to tell apart: the
  // library keeps the last, as the decoder does) reads the same.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) {
    std::optional<korvu::Api3Reply> expected = FromDocument(doc);
    FUZZ_CHECK(expected && *expected == *listed);
  }

  std::string written;
  bool validUtf8 = true;
  try {
    written = ToJson(*listed).dump();
  } catch (const Json::exception&) {
    validUtf8 = false;
  }
  FUZZ_CHECK(validUtf8);
  const auto again = korvu::DecodeDescribeRecordListReply(written);
  FUZZ_CHECK(again && *again == *listed);
  return 0;
}
