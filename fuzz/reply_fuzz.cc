// Fuzz target for the provider's replies: arbitrary bytes through both
// decoders, the Record.List and the Record.Ddns one. An accepted body is one
// JSON document without a NUL byte whose top level is an object or null;
// what is kept is never larger than the body; the Record.Ddns decoder accepts
// whatever the Record.List decoder accepts and reads the same status code; a
// decoded reply written out as JSON decodes to itself.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvu/dnspod.h"

#include "fuzz/fuzz_check.h"

namespace {

std::size_t KeptBytes(const korvu::RecordList& list) {
  std::size_t n =
      list.Status.Code.size() + list.Status.Message.size() + list.Status.CreatedAt.size();
  for (const korvu::RecordInfo& r : list.Records) {
    for (const std::string* text :
         {&r.Id, &r.Ttl, &r.Value, &r.Enabled, &r.Status, &r.UpdatedOn, &r.Name, &r.Line, &r.LineId,
          &r.Type, &r.MonitorStatus, &r.Remark, &r.UseAqb, &r.Mx}) {
      n += text->size();
    }
  }
  return n;
}

nlohmann::json ToJson(const korvu::RecordList& list) {
  nlohmann::json records = nlohmann::json::array();
  for (const korvu::RecordInfo& r : list.Records) {
    records.push_back({{"id", r.Id},
                       {"ttl", r.Ttl},
                       {"value", r.Value},
                       {"enabled", r.Enabled},
                       {"status", r.Status},
                       {"updated_on", r.UpdatedOn},
                       {"name", r.Name},
                       {"line", r.Line},
                       {"line_id", r.LineId},
                       {"type", r.Type},
                       {"monitor_status", r.MonitorStatus},
                       {"remark", r.Remark},
                       {"use_aqb", r.UseAqb},
                       {"mx", r.Mx}});
  }
  return {{"status",
           {{"code", list.Status.Code},
            {"message", list.Status.Message},
            {"created_at", list.Status.CreatedAt}}},
          {"records", records}};
}

// Two decodings agree: the same reply, or both failed with the same text.
template <typename T>
bool Same(const std::expected<T, korvu::Error>& a, const std::expected<T, korvu::Error>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().message() == b.error().message();
}

// `body` with every \u escape of a UTF-16 surrogate (D800 to DFFF) replaced
// by \u0041. JSON's grammar allows a lone surrogate escape, which encodes no
// character: the decoders may skip one in a value they do not read, where
// nlohmann::json::accept, which decodes every string, refuses it.
std::string WithoutSurrogateEscapes(std::string_view body) {
  std::string text(body);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] == 'u' && i + 5 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos &&
        std::isxdigit(static_cast<unsigned char>(text[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 5]))) {
      text.replace(i + 2, 4, "0041");
    }
    ++i;  // the escaped character is no escape of its own
  }
  return text;
}

void CheckAcceptedBody(std::string_view body) {
  FUZZ_CHECK(body.find('\0') == std::string_view::npos);
  FUZZ_CHECK(nlohmann::json::accept(WithoutSurrogateEscapes(body)));
  std::size_t start = body.find_first_not_of(" \t\r\n");
  FUZZ_CHECK(start != std::string_view::npos && (body[start] == '{' || body[start] == 'n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto ddns = korvu::DecodeDdnsReply(body);
  if (ddns) {
    CheckAcceptedBody(body);
    FUZZ_CHECK(ddns->Status.Code.size() <= body.size());
  }
  FUZZ_CHECK(Same(korvu::DecodeDdnsReply(body), ddns));

  const auto list = korvu::DecodeRecordList(body);
  if (!list) return 0;
  CheckAcceptedBody(body);
  FUZZ_CHECK(KeptBytes(*list) <= body.size());
  FUZZ_CHECK(list->Records.size() <= body.size() / 2);  // each at least "{}"
  FUZZ_CHECK(ddns && ddns->Status.Code == list->Status.Code);
  FUZZ_CHECK(Same(korvu::DecodeRecordList(body), list));

  // Strict: every kept text must be valid UTF-8, or dump() throws.
  bool validUtf8 = true;
  std::string written;
  try {
    written = ToJson(*list).dump();
  } catch (const nlohmann::json::exception&) {
    validUtf8 = false;
  }
  FUZZ_CHECK(validUtf8);
  FUZZ_CHECK(Same(korvu::DecodeRecordList(written), list));
  return 0;
}
