#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvu/dnspod/api3.h"
#include "korvu/dnspod/api3_testing.h"

namespace korvu {
namespace api3_testing {
namespace {

// Records as users keep them: lines, TTLs, names in any case, records made.

DomainConfig Entry(const std::string& prefix, RecordType type = RecordType::kA,
                   const std::string& line = "", int ttl = 0, bool create = false) {
  DomainConfig entry{"example.com", prefix, type};
  entry.Line = line;
  entry.Ttl = ttl;
  entry.Create = create;
  return entry;
}

Json OnLine(Json record, const std::string& line, const std::string& lineId) {
  record["Line"] = line;
  record["LineId"] = lineId;
  return record;
}

// The listing asks for the entry's name (in lower case), type and line; the
// update names the record's own name, line and line id, and carries the
// entry's TTL, or the listed one.
TEST_F(Api3Test, LinesTtlsAndNamesOnTheWire) {
  const std::vector<Json> records = {
      Record(1, "@", "NS", "f1g1ns1.dnspod.net."),
      Record(2, "@", "A", "198.51.100.1"),
      Record(3, "*", "A", "198.51.100.1"),
      OnLine(Record(5, "www", "A", "198.51.100.1", 120), "电信", "10=0"),
      Record(6, "WWW", "A", "198.51.100.1", 120),
      OnLine(Record(8, "www", "AAAA", "2001:db8::1", 120), "境外", "3=0"),
  };
  const std::string list = R"({"Domain":"example.com","Subdomain":")";
  const std::string modify = R"({"Domain":"example.com","SubDomain":")";
  struct Case {
    const char* name;
    DomainConfig entry;
    SetRequest request;
    std::string listBody;
    std::string modifyBody;  // empty: the listing alone
    std::string error = "";
  } cases[] = {
      {"the apex, not its NS record",
       Entry("@"),
       {},
       list + R"(@","RecordType":"A","Limit":3000})",
       modify + R"(@","RecordId":2,"RecordLine":"默认","RecordLineId":"0",)"
                R"("Value":"203.0.113.7","Ttl":600})"},
      {"the wildcard, with a TTL",
       Entry("*", RecordType::kA, "", 60),
       {},
       list + R"(*","RecordType":"A","Limit":3000})",
       modify + R"(*","RecordId":3,"RecordLine":"默认","RecordLineId":"0",)"
                R"("Value":"203.0.113.7","Ttl":60})"},
      {"no line: the first of the name",
       Entry("www"),
       {},
       list + R"(www","RecordType":"A","Limit":3000})",
       modify + R"(www","RecordId":5,"RecordLine":"电信","RecordLineId":"10=0",)"
                R"("Value":"203.0.113.7","Ttl":120})"},
      {"a line, the name as listed",
       Entry("Www", RecordType::kA, "默认"),
       {},
       list + R"(www","RecordType":"A","RecordLine":"默认","Limit":3000})",
       modify + R"(WWW","RecordId":6,"RecordLine":"默认","RecordLineId":"0",)"
                R"("Value":"203.0.113.7","Ttl":120})"},
      {"a refused TTL: the listed one",
       Entry("www", RecordType::kA, "电信", 60),
       {.setTtl = false},
       list + R"(www","RecordType":"A","RecordLine":"电信","Limit":3000})",
       modify + R"(www","RecordId":5,"RecordLine":"电信","RecordLineId":"10=0",)"
                R"("Value":"203.0.113.7","Ttl":120})"},
      {"AAAA on its line, the TTL alone differs",
       Entry("www", RecordType::kAaaa, "境外", 3600),
       {},
       list + R"(www","RecordType":"AAAA","RecordLine":"境外","Limit":3000})",
       modify + R"(www","RecordId":8,"RecordLine":"境外","RecordLineId":"3=0",)"
                R"("Value":"2001:db8::1","Ttl":3600})"},
      {"AAAA, value and TTL right",
       Entry("www", RecordType::kAaaa, "境外", 120),
       {},
       list + R"(www","RecordType":"AAAA","RecordLine":"境外","Limit":3000})",
       ""},
      {"a line without such a record",
       Entry("www", RecordType::kA, "联通"),
       {},
       list + R"(www","RecordType":"A","RecordLine":"联通","Limit":3000})",
       "",
       "record not found"},
  };
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(records);
    const std::string address = c.entry.Type == RecordType::kAaaa ? "2001:db8::1" : "203.0.113.7";
    std::expected<SetResult, Error> set = client->SetDdnsRecord(c.entry, address, c.request);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), c.modifyBody.empty() ? 1u : 2u);
    EXPECT_EQ(requests[0]["body"], c.listBody);
    if (!c.error.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->outcome, c.modifyBody.empty() ? SetOutcome::kAlreadyHeld : SetOutcome::kUpdated);
    if (!c.modifyBody.empty()) {
      EXPECT_EQ(requests[1]["body"], c.modifyBody);
      // What the record held before, for the change's message.
      EXPECT_FALSE(set->previous.empty());
    }
  }
}

// CreateRecord with the entry's name (in lower case), type, line (默认 by
// default), TTL (600 by default) and the address; the id from the answer
// sets the record while listings do not show it yet.
TEST_F(Api3Test, MakesAMissingRecordWhenAsked) {
  const std::vector<Json> apex = {Record(1, "@", "NS", "f1g1ns1.dnspod.net.")};
  const std::string create = R"({"Domain":"example.com","SubDomain":")";
  struct Case {
    const char* name;
    DomainConfig entry;
    SetRequest request;
    std::string body;
  } cases[] = {
      {"A, the defaults",
       Entry("NAS"),
       {.create = true},
       create + R"(nas","RecordType":"A","RecordLine":"默认","Value":"203.0.113.7","TTL":600})"},
      {"AAAA on a line, with a TTL",
       Entry("nas", RecordType::kAaaa, "电信", 120),
       {.create = true},
       create + R"(nas","RecordType":"AAAA","RecordLine":"电信","Value":"2001:db8::7",)"
                R"("TTL":120})"},
      {"the apex beside its NS record, a refused TTL",
       Entry("@", RecordType::kA, "", 60),
       {.create = true, .setTtl = false},
       create + R"(@","RecordType":"A","RecordLine":"默认","Value":"203.0.113.7","TTL":600})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(apex, Json::array(), Json::object(), {{"hide_new_for", 3600}});
    auto client = Client();
    const bool v6 = c.entry.Type == RecordType::kAaaa;
    const std::string address = v6 ? "2001:db8::7" : "203.0.113.7";
    std::expected<SetResult, Error> set = client->SetDdnsRecord(c.entry, address, c.request);
    ASSERT_TRUE(set) << set.error().message();
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["headers"]["X-TC-Action"], "CreateRecord");
    EXPECT_EQ(requests[1]["body"], c.body);
    const Json made = ReadState()["domains"]["example.com"]["records"].back();
    EXPECT_EQ(*set, SetResult(SetOutcome::kCreated, std::to_string(made["RecordId"].get<int>())));

    // Not listed yet: set by its id, as made, without a line id.
    const std::string next = v6 ? "2001:db8::8" : "203.0.113.8";
    SetRequest later = c.request;
    later.create = false;
    later.createdId = set->createdId;
    std::expected<SetResult, Error> again = client->SetDdnsRecord(c.entry, next, later);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->outcome, SetOutcome::kUpdated);
    requests = TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["body"],
              R"({"Domain":"example.com","SubDomain":")" + made["Name"].get<std::string>() +
                  R"(","RecordId":)" + set->createdId + R"(,"RecordLine":")" +
                  made["Line"].get<std::string>() + R"(","Value":")" + next + R"(","Ttl":)" +
                  std::to_string(made["TTL"].get<int>()) + "}");
    EXPECT_EQ(ReadState()["domains"]["example.com"]["records"].back()["Value"], next);
  }
}

// A listing that holds fewer records than its TotalCount (the entry's own
// records run past one page) is a failed listing: never proof that the
// record is missing, so nothing is made, and a record it holds is not set
// either, since a later page may hold the first one.
TEST_F(Api3Test, AListingCutShortFails) {
  const Json www = Record(11, "www", "A", "198.51.100.1");
  auto cut = [](const Json& records, std::int64_t total) {
    Json reply = {{"Response",
                   {{"RecordCountInfo", {{"TotalCount", total}, {"ListCount", records.size()}}},
                    {"RecordList", records},
                    {"RequestId", "a"}}}};
    return Json::array({{{"path", "DescribeRecordList"}, {"reply", reply}}});
  };
  struct Case {
    const char* name;
    Json faults;
    Json settings;
  } cases[] = {
      {"a page of two round-robin records", Json::array(), {{"page_length", 1}}},
      {"none of three", cut(Json::array(), 3), Json::object()},
      {"one of two", cut(Json::array({www}), 2), Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState({www, Record(12, "www", "A", "198.51.100.2")}, c.faults, Json::object(), c.settings);
    auto client = Client();
    std::expected<SetResult, SetError> set =
        client->SetDdnsRecord(Entry("www"), "203.0.113.7", {.create = true});
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().message(), "record not found");
    EXPECT_NE(set.error().message(), "create record error");
    EXPECT_EQ(set.error().failure(), Failure::kProviderError);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["X-TC-Action"], "DescribeRecordList");
    EXPECT_FALSE(client->GetDdnsRecordValue(Entry("www")));
    TakeRequests();
  }
}

// Absence, which a create and the missing-record line rest on, is proven
// only by ResourceNotFound.NoDataOfRecord or by a whole listing (its
// RecordList and TotalCount) of records korvu can read. Any other listing
// without the record fails the entry, and nothing is made.
TEST_F(Api3Test, AbsenceIsProvenOnlyByTheProvider) {
  auto listing = [](const Json& total, const Json& records) {
    Json response = {{"RequestId", "a"}};
    if (!total.is_null()) response["RecordCountInfo"] = {{"TotalCount", total}};
    if (!records.is_null()) response["RecordList"] = records;
    return Json::array({{{"path", "DescribeRecordList"}, {"reply", {{"Response", response}}}}});
  };
  Json noName = Record(12, "www", "A", "198.51.100.1");
  noName.erase("Name");
  struct Case {
    const char* name;
    Json faults;
    bool proven;
  } cases[] = {
      {"the provider's NoDataOfRecord", Json::array(), true},
      {"a whole empty listing", listing(0, Json::array()), true},
      {"no RecordList", listing(0, nullptr), false},
      {"a null RecordList", listing(0, Json()), false},
      {"no TotalCount", listing(nullptr, Json::array()), false},
      {"a null record", listing(1, Json::array({nullptr})), false},
      {"a record without its Name", listing(1, Json::array({noName})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json faults = c.faults;
    if (std::string(c.name) == "a null RecordList") {
      faults[0]["reply"]["Response"]["RecordList"] = nullptr;
    }
    WriteState({}, faults);
    auto client = Client();
    std::expected<std::string, Error> value = client->GetDdnsRecordValue(Entry("www"));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message() == "record not found", c.proven) << value.error().message();
    TakeRequests();
    std::expected<SetResult, SetError> set =
        client->SetDdnsRecord(Entry("www"), "203.0.113.7", {.create = true});
    std::vector<Json> requests = TakeRequests();
    if (c.proven) {
      ASSERT_TRUE(set) << set.error().message();
      EXPECT_EQ(set->outcome, SetOutcome::kCreated);
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1]["headers"]["X-TC-Action"], "CreateRecord");
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().message(), "record not found");
    EXPECT_NE(set.error().failure(), Failure::kRecordNotFound);
    ASSERT_EQ(requests.size(), 1u);
  }
}

// The record's own TTL, which korvu only sends back, refused (the plan's
// least rose since it was set): the value is set alone, and the result says
// the refused TTL and the one the record holds afterwards, as listed, and the
// value replaced.
TEST_F(Api3Test, ARefusedListedTtlHasTheValueSetAlone) {
  WriteState({Record(7, "www", "A", "198.51.100.1", 60)}, Json::array(), Json::object(),
             {{"min_ttl", 600}});
  auto client = Client();
  std::expected<SetResult, SetError> set = client->SetDdnsRecord(Entry("www"), "203.0.113.7");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->outcome, SetOutcome::kUpdated);
  EXPECT_EQ(set->refusedTtl, "60");
  EXPECT_EQ(set->heldTtl, "60");  // ModifyDynamicDNS without Ttl leaves it
  EXPECT_EQ(set->previous, "198.51.100.1");
  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>())["Ttl"], 60);
  EXPECT_FALSE(Json::parse(requests[2]["body"].get<std::string>()).contains("Ttl"));
  EXPECT_EQ(requests[3]["headers"]["X-TC-Action"], "DescribeRecordList");
  EXPECT_EQ(ReadState()["domains"]["example.com"]["records"][0]["Value"], "203.0.113.7");
}

// A refused TTL (LimitExceeded.RecordTtlLimit) is told apart and pauses
// nothing; a create refused with an error code is kCreateRefused, one
// without an answer that says kCreateFailed.
TEST_F(Api3Test, RefusedTtlsAndFailedCreates) {
  const Json www = Record(7, "www", "A", "198.51.100.1");
  Json hidden = Record(40, "nas", "A", "203.0.113.7");
  hidden["hidden_until"] = 4102444800;  // 2100: made a moment ago, not listed yet
  struct Case {
    const char* name;
    std::vector<Json> records;
    Json faults;
    DomainConfig entry;
    std::string action;  // of the second request
    std::string error;
  } cases[] = {
      {"a TTL too low to update",
       {www},
       Json::array(),
       Entry("www", RecordType::kA, "", 60),
       "ModifyDynamicDNS",
       "ttl refused"},
      {"a TTL too low to create",
       {},
       Json::array(),
       Entry("nas", RecordType::kA, "", 60),
       "CreateRecord",
       "ttl refused"},
      {"the same record exists",
       {hidden},
       Json::array(),
       Entry("nas"),
       "CreateRecord",
       "create refused"},
      {"a line the domain has not",
       {},
       Json::array(),
       Entry("nas", RecordType::kA, "火星"),
       "CreateRecord",
       "create refused"},
      {"no answer",
       {},
       Json::array({{{"path", "CreateRecord"}, {"drop", true}}}),
       Entry("nas"),
       "CreateRecord",
       "create record error"},
      // The provider failed inside the request: it may have made the record.
      {"the provider's internal error",
       {},
       Json::array({{{"path", "CreateRecord"},
                     {"status", {{"Code", "InternalError.DbError"}, {"Message", "db"}}}}}),
       Entry("nas"),
       "CreateRecord",
       "create record error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.records, c.faults, Json::object(), {{"min_ttl", 600}});
    const std::string before = ReadState().dump();
    auto client = Client();
    std::expected<SetResult, Error> set =
        client->SetDdnsRecord(c.entry, "203.0.113.7", {.create = true});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), c.error);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["headers"]["X-TC-Action"], c.action);
    EXPECT_EQ(ReadState().dump(), before);
    if (c.error == "ttl refused") {
      // No pause: the entry is set at once without its TTL.
      EXPECT_TRUE(client->SetDdnsRecord(c.entry, "203.0.113.7", {.create = true, .setTtl = false}));
      EXPECT_EQ(TakeRequests().size(), 2u);
    }
  }
}

}  // namespace
}  // namespace api3_testing
}  // namespace korvu
