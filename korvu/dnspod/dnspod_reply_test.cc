#include "korvu/dnspod/dnspod_reply.h"

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/error.h"

namespace korvu {
namespace {

// The token API's replies decoded, without a network.

TEST(DecodeRecordList, ReadsEveryFieldOfARealReplyAndSkipsTheRest) {
  std::string body = R"({
    "status": {"code": "1", "message": "Action completed successful",
               "created_at": "2024-05-01 10:00:00", "extra": {"code": 7}},
    "domain": {"id": "1001", "name": "example.com", "ttl": 600, "dnspod_ns": ["a", "b"],
               "can_handle_at_ns": true, "records": 5, "status": [1]},
    "info": {"sub_domains": "2", "record_total": "2"},
    "records": [
      {"id": "16894439", "ttl": "600", "value": "198.51.100.1", "enabled": "1",
       "status": "enable", "updated_on": "2024-04-30 09:00:00", "name": "www",
       "line": "默认", "line_id": "0", "type": "A", "weight": null,
       "monitor_status": "", "remark": "home", "use_aqb": "no", "mx": "0",
       "hold": {"deep": [[{"id": 1}]]}},
      {"id": "16894440", "name": "@", "type": "MX", "value": "mail.example.com.", "mx": "10",
       "weight": 5}
    ]
  })";
  std::expected<RecordList, Error> list = DecodeRecordList(body);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  RecordList want;
  want.Status = {"1", "Action completed successful", "2024-05-01 10:00:00"};
  want.RecordTotal = "2";
  want.HasRecords = true;
  want.Records.push_back({.Id = "16894439",
                          .Ttl = "600",
                          .Value = "198.51.100.1",
                          .Enabled = "1",
                          .Status = "enable",
                          .UpdatedOn = "2024-04-30 09:00:00",
                          .Name = "www",
                          .Line = "默认",
                          .LineId = "0",
                          .Type = "A",
                          .MonitorStatus = "",
                          .Remark = "home",
                          .UseAqb = "no",
                          .Mx = "0",
                          .Weight = ""});
  RecordInfo mx;
  mx.Id = "16894440";
  mx.Value = "mail.example.com.";
  mx.Name = "@";
  mx.Type = "MX";
  mx.Mx = "10";
  mx.Weight = "5";
  want.Records.push_back(mx);
  EXPECT_EQ(*list, want);
}

struct DecodeCase {
  std::string body;
  bool ok = false;
  std::string code = "";     // when ok: the status code
  size_t records = 0;        // when ok: how many records
  std::string firstId = "";  // when ok and records > 0
};

TEST(DecodeRecordList, FollowsTheStrictRules) {
  using namespace std::string_literals;
  const DecodeCase cases[] = {
      // Top level: an object, or null for an empty one; nothing else.
      {"null", true, ""},
      {" \r\n\t{}\n", true, ""},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"\"text\"", false},
      {"1", false},
      {"true", false},
      // Absent or null keys leave fields empty; keys match exactly.
      {R"({"status":{"code":"1"}})", true, "1"},
      {R"({"status":{"code":"1"},"records":null})", true, "1"},
      {R"({"status":null,"records":[]})", true, ""},
      {R"({"status":{"code":null,"message":null}})", true, ""},
      {R"({"Status":{"code":"1"},"RECORDS":[{"id":"9"}]})", true, ""},
      {R"({"st\u0061tus":{"c\u006fde":"1"}})", true, "1"},
      {R"({"status":{"code":"\u0000"}})", true, "\0"s},
      // Unlisted keys of any type, at any level, are skipped.
      {R"({"x":[{"y":{"z":[1,2.5e300,-3,{"records":5}]}}],"status":{"code":"1","n":{"code":5}},)"
       R"("records":[{"weight":null,"extra":[1,{"id":2}],"id":"7"}],"z":true})",
       true, "1", 1, "7"},
      // Skipped values are only checked for JSON grammar: numbers beyond a
      // double, huge integers and unpaired surrogate escapes are valid JSON.
      {R"({"x":1e400,"status":{"code":"1"},"records":[{"id":"7","score":1e999}]})", true, "1", 1,
       "7"},
      {R"({"x":-)" + std::string(400, '9') + R"(,"y":[0.5e-400,)" + std::string(400, '1') +
           R"(],"status":{"code":"1"}})",
       true, "1"},
      {R"({"x":"\ud800","y":{"z":"a\udc00b\ud800"},"status":{"code":"1"}})", true, "1"},
      // In a field korvu reads, an unpaired surrogate reads as U+FFFD.
      {R"({"records":[{"remark":"\ud83d\ude00\ud800","id":"\udfff"}]})", true, "", 1,
       "\xEF\xBF\xBD"},
      // ...while what the grammar refuses stays refused.
      {R"({"x":1.5.3})", false},
      {R"({"x":1-894439})", false},
      {R"({"x":--5948220})", false},
      {R"({"x":+1})", false},
      {R"({"x":-.5})", false},
      {R"({"x":[true,false,null,-0,0e0,1E+2,-3.25e-7]})", true},
      {R"({"x":0-1e5,"y":2})", false},
      {R"({"x":01})", false},
      {R"({"x":-})", false},
      {R"({"x":1e})", false},
      {R"({"x":.5})", false},
      {R"({"x":1e400 1})", false},
      {R"({"x":"\ud80"})", false},
      {R"({"x":"\uZZZZ"})", false},
      {R"({"status":{"code":1e400}})", false},
      // A repeated key: the last one counts, whole.
      {R"({"status":{"code":"0","message":"m"},"status":{"code":"1"}})", true, "1"},
      {R"({"records":[{"id":"1"}],"records":[]})", true, ""},
      // A null record is an empty one.
      {R"({"records":[null,{"id":"2"}]})", true, "", 2, ""},
      // Listed keys of another type.
      {R"({"status":{"code":1}})", false},
      {R"({"status":{"code":true}})", false},
      {R"({"status":{"message":["x"]}})", false},
      {R"({"status":{"created_at":{}}})", false},
      {R"({"status":"1"})", false},
      {R"({"status":[]})", false},
      {R"({"records":{}})", false},
      {R"({"records":"none"})", false},
      {R"({"records":[1]})", false},
      {R"({"records":[[]]})", false},
      {R"({"records":["www"]})", false},
      {R"({"records":[{"id":16894439}]})", false},
      {R"({"records":[{"ttl":600}]})", false},
      {R"({"records":[{"enabled":true}]})", false},
      {R"({"records":[{"name":{}}]})", false},
      {R"({"records":[{"mx":[]}]})", false},
      // Not one valid JSON document.
      {R"({"status":{"code":"1"}} x)", false},
      {R"({}{})", false},
      {"{}\0"s, false},
      {"{\"status\":{\"code\":\"1\0\"}}"s, false},
      {"{\"status\":{\"message\":\"\xff\xfe\"}}", false},
      {"{\"status\":{\"message\":\"\xc3\"}}", false},
      {R"({"status":{"code":"1"})", false},
      {R"({"status":{"code":"1"},})", false},
      {"<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>", false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    std::expected<RecordList, Error> list = DecodeRecordList(c.body);
    ASSERT_EQ(list.has_value(), c.ok) << (list ? "" : list.error().message());
    if (list) {
      EXPECT_EQ(list->Status.Code, c.code);
      ASSERT_EQ(list->Records.size(), c.records);
      if (c.records > 0) {
        EXPECT_EQ(list->Records[0].Id, c.firstId);
      }
    } else {
      EXPECT_TRUE(list.error());
      EXPECT_FALSE(list.error().message().empty());
    }
  }
}

TEST(DecodeDdnsReply, ReadsOnlyTheStatusCode) {
  const DecodeCase cases[] = {
      {R"({"status":{"code":"1","message":"ok","created_at":"x"},"record":{"id":16894439,)"
       R"("name":"www","value":"203.0.113.7"}})",
       true, "1"},
      // The message and everything else are never read, whatever their type.
      {R"({"status":{"code":"-15","message":5,"created_at":[]},"records":5})", true, "-15"},
      {"null", true, ""},
      {"{}", true, ""},
      {R"({"status":{"code":1}})", false},
      {R"({"status":true})", false},
      {"", false},
      {R"({"status":{"code":"1"}}})", false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.body);
    std::expected<DdnsReply, Error> reply = DecodeDdnsReply(c.body);
    ASSERT_EQ(reply.has_value(), c.ok);
    if (reply) {
      EXPECT_EQ(reply->Status.Code, c.code);
    }
  }
}

// Hostile bodies: each an error value or a plain result, never a crash, a
// stack overflow or a copy of the input per level.
struct Hostile {
  std::string name;
  std::string body;
  bool ok;
};

void ExpectDecodes(const std::vector<Hostile>& cases) {
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<RecordList, Error> list = DecodeRecordList(c.body);
    EXPECT_EQ(list.has_value(), c.ok) << (list ? "" : list.error().message());
  }
}

TEST(DecodeRecordList, SurvivesDeepNesting) {
  // Deep enough to overflow the stack of any recursive parser or destructor.
  constexpr size_t kDeep = 100'000;
  std::string open(kDeep, '['), close(kDeep, ']');
  std::string objects;
  for (size_t i = 0; i < kDeep; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDeep, '}');
  ExpectDecodes({
      {"deep list at the top", open + close, false},
      {"deep list in an unlisted key", R"({"x":)" + open + close + R"(,"status":{"code":"1"}})",
       true},
      {"deep list of records", R"({"records":)" + open + close + "}", false},
      {"deep list, never closed", R"({"x":)" + open, false},
      {"deep objects in a record",
       R"({"records":[{"remark":"","x":)" + objects + R"(}],"status":{"code":"1"}})", true},
  });
}

// ThreadSanitizer looks for races, and this test has one thread; under it
// the 50 MB bodies take a minute, so that build decodes 5 MB ones.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kHuge = 5'000'000;
#else
constexpr size_t kHuge = 50'000'000;
#endif

TEST(DecodeRecordList, SurvivesHugeBodies) {
  std::string many = R"({"status":{"code":"1"},"records":[)";
  const std::string record =
      R"({"id":"16894439","ttl":"600","value":"198.51.100.1","enabled":"1","status":"enable",)"
      R"("updated_on":"2024-04-30 09:00:00","name":"www","line":"\u9ed8\u8ba4","line_id":"0",)"
      R"("type":"A","weight":null,"monitor_status":"","remark":"","use_aqb":"no","mx":"0"})";
  while (many.size() < kHuge) many += record + ",";
  many.back() = ']';
  many += "}";
  std::expected<RecordList, Error> list = DecodeRecordList(many);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_GT(list->Records.size(), kHuge / 400);
  EXPECT_EQ(list->Records.back().Line, "默认");

  ExpectDecodes({
      {"huge text", R"({"status":{"message":")" + std::string(kHuge, 'x') + R"("},"records":[]})",
       true},
      {"huge garbage", std::string(kHuge, 'x'), false},
  });
}

}  // namespace
}  // namespace korvu
