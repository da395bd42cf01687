#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/config.h"
#include "korvu/dnspod/dnspod.h"
#include "korvu/dnspod/dnspod_testing.h"

namespace korvu {
namespace dnspod_testing {
namespace {

// Which record the token client takes from a listing (Record.List), and
// what a failed or empty listing leaves in its cache.

TEST_F(DNSPodTest, SelectsTheFirstARecordOfExactlyThatName) {
  struct Case {
    std::string name;
    std::vector<Json> records;
    std::string subDomain;
    std::string error;     // empty: success
    std::string updateId;  // the record_id sent, or empty when no update
  };
  const Json www1 = Record("11", "www", "A", "198.51.100.1");
  const Json www2 = Record("12", "www", "A", "198.51.100.2");
  Json noId = Record("", "www", "A", "198.51.100.3");
  const Case cases[] = {
      {"CNAME before A", {Record("10", "www", "CNAME", "h.example.net."), www2}, "www", "", "12"},
      {"two A records: the first", {www1, www2}, "www", "", "11"},
      {"first is already equal", {Record("11", "www", "A", "203.0.113.7"), www2}, "www", "", ""},
      {"empty id on the first match",
       {noId, www2},
       "www",
       "the entry's listed record has no id",
       ""},
      {"name differs in case", {Record("11", "WWW", "A", "198.51.100.1")}, "www", "", "11"},
      {"type differs in case",
       {Record("11", "www", "a", "198.51.100.1")},
       "www",
       "record not found",
       ""},
      {"only other types",
       {Record("11", "www", "AAAA", "2001:db8::1")},
       "www",
       "record not found",
       ""},
      {"empty sub-domain is not @",
       {Record("11", "@", "A", "198.51.100.1")},
       "",
       "record not found",
       ""},
      {"empty sub-domain matches empty name",
       {Record("11", "@", "A", "198.51.100.1"), Record("13", "", "A", "198.51.100.1")},
       "",
       "",
       "13"},
      {"other line", {Record("14", "www", "A", "198.51.100.1", "电信")}, "www", "", "14"},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.records);
    Error error = Set(client, "example.com", c.subDomain, "203.0.113.7");
    EXPECT_EQ(bool(error), !c.error.empty());
    EXPECT_EQ(error.message(), c.error);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), c.updateId.empty() ? 1u : 2u);
    if (c.updateId.empty()) continue;
    // The update names the chosen record and its own line, and only that
    // record changes.
    std::string body = requests[1]["body"];
    EXPECT_NE(body.find("&record_id=" + c.updateId + "&"), std::string::npos) << body;
    Json records = ReadState()["domains"]["example.com"]["records"];
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i]["value"] == "203.0.113.7", records[i]["id"] == c.updateId) << i;
    }
  }
  // The line is sent as listed: "电信" percent-encoded.
  WriteState({Record("14", "www", "A", "198.51.100.1", "电信")});
  ASSERT_FALSE(Set(client, "example.com", "www", "203.0.113.8"));
  EXPECT_NE(TakeRequests()[1]["body"].get<std::string>().find("&record_line=%E7%94%B5%E4%BF%A1&"),
            std::string::npos);
}

// What the start of the daemon asks: the record's value as listed, by the same
// choice of record as an update makes, and nothing more.
TEST_F(DNSPodTest, TheListedValueIsReadWithoutChangingAnything) {
  WriteState({Record("10", "www", "CNAME", "cname.example.net."),
              Record("11", "www", "A", "198.51.100.1"), Record("12", "www", "A", "198.51.100.2"),
              Record("17", "www", "AAAA", "2001:DB8:0::7"),
              Record("", "home", "A", "198.51.100.9")});
  struct Case {
    DomainConfig entry;
    std::string value;  // or the error
  } cases[] = {
      {{"example.com", "www", RecordType::kAaaa}, "2001:DB8:0::7"},
      {{"example.com", "www", RecordType::kA}, "198.51.100.1"},
      {{"example.com", "home", RecordType::kA}, "the entry's listed record has no id"},
      {{"example.com", "mail", RecordType::kA}, "record not found"},
      {{"example.net", "www", RecordType::kA}, "Domain id invalid"},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.Prefix + "." + c.entry.Domain);
    std::expected<std::string, Error> value = client.GetDdnsRecordValue(c.entry);
    EXPECT_EQ(value ? *value : value.error().message(), c.value);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/Record.List");
  }
  Json records = ReadState()["domains"]["example.com"]["records"];
  EXPECT_EQ(records[3]["value"], "2001:DB8:0::7");
}

// The record_id sent in a form, or "".
std::string RecordIdOf(const std::string& form) {
  const size_t at = form.find("&record_id=");
  if (at == std::string::npos) return "";
  const size_t start = at + std::string("&record_id=").size();
  return form.substr(start, form.find('&', start) - start);
}

// The apex with its NS records, a wildcard, and one name on three lines, once
// in capitals: each entry keeps the record of its own name, type and line.
TEST_F(DNSPodTest, KeepsTheRecordOfTheEntrysNameTypeAndLine) {
  const std::vector<Json> records = {
      Record("1", "@", "NS", "f1g1ns1.dnspod.net."),
      Record("2", "@", "NS", "f1g1ns2.dnspod.net."),
      Record("3", "@", "A", "198.51.100.1"),
      Record("4", "*", "A", "198.51.100.1"),
      Record("5", "www", "A", "198.51.100.1", "电信"),
      Record("6", "WWW", "A", "198.51.100.1"),
      Record("7", "www", "A", "198.51.100.1", "境外"),
      Record("8", "www", "AAAA", "2001:db8::1", "电信"),
  };
  struct Case {
    const char* name;
    DomainConfig entry;
    std::string updated;           // the record_id sent; empty: "record not found"
    std::string nameAndLine = "";  // of the update form, when it differs
  } cases[] = {
      {"the apex, not its NS records", Entry("@"), "3",
       "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=%40&"},
      {"the wildcard", Entry("*"), "4", "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=%2A&"},
      {"no line: the first of the name, whatever its line", Entry("www"), "5",
       "&record_line=%E7%94%B5%E4%BF%A1&sub_domain=www&"},
      {"the default line, the name as listed", Entry("www", RecordType::kA, "默认"), "6",
       "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=WWW&"},
      {"a line, the name in another case", Entry("Www", RecordType::kA, "境外"), "7",
       "&record_line=%E5%A2%83%E5%A4%96&sub_domain=www&"},
      {"a line without such a record", Entry("www", RecordType::kA, "联通"), ""},
      {"AAAA on its line", Entry("www", RecordType::kAaaa, "电信"), "8"},
      {"AAAA on another line", Entry("www", RecordType::kAaaa, "默认"), ""},
      {"no such name", Entry("nas"), ""},
      {"a name below the wildcard is not it", Entry("nas.www"), ""},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(records);
    const std::string address = c.entry.Type == RecordType::kAaaa ? "2001:db8::7" : "203.0.113.7";
    std::expected<SetResult, Error> set = client.SetDdnsRecord(c.entry, address);
    std::vector<Json> requests = TakeRequests();
    if (c.updated.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), "record not found");
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->outcome, SetOutcome::kUpdated);
    ASSERT_EQ(requests.size(), 2u);
    const std::string form = requests[1]["body"];
    EXPECT_EQ(RecordIdOf(form), c.updated);
    EXPECT_NE(form.find(c.nameAndLine), std::string::npos) << form;
    const Json records = ReadState()["domains"]["example.com"]["records"];
    for (const Json& record : records) {
      EXPECT_EQ(record["value"] == address, record["id"] == c.updated) << record["id"];
    }
  }
}

// Failed listings: each leaves the cache entry exactly as it was.
TEST_F(DNSPodTest, FailedListingsReturnTheirErrorAndKeepTheCache) {
  const Json www = Record("11", "www", "A", "198.51.100.1");
  auto reply = [](const Json& body) {
    return Json::array({{{"path", "/Record.List"}, {"reply", body}}});
  };
  auto raw = [](const std::string& body, int status = 200) {
    return Json::array({{{"path", "/Record.List"}, {"raw", body}, {"http_status", status}}});
  };
  struct Case {
    std::string name;
    Json faults;
    std::string domain;
    std::string error;  // the exact text, or "*" for a decoding error of ours
    std::string token = kToken;
  };
  const Case cases[] = {
      {"code \" 1\"", reply({{"status", {{"code", " 1"}, {"message", "boom"}}}}), "example.com",
       "boom"},
      {"code \"01\"", reply({{"status", {{"code", "01"}, {"message", "boom"}}}}), "example.com",
       "boom"},
      {"code \"1 \"", reply({{"status", {{"code", "1 "}, {"message", "boom"}}}}), "example.com",
       "boom"},
      {"code \"\"", reply({{"status", {{"code", ""}, {"message", "boom"}}}}), "example.com",
       "boom"},
      {"no message", reply({{"status", {{"code", "0"}}}}), "example.com", ""},
      {"null body", raw("null"), "example.com", ""},
      {"code as a number", reply({{"status", {{"code", 1}, {"message", "boom"}}}}), "example.com",
       "*"},
      {"records as an object", reply({{"status", {{"code", "1"}}}, {"records", {{"0", www}}}}),
       "example.com", "*"},
      {"trailing data", raw(R"({"status":{"code":"1"},"records":[]}{})"), "example.com", "*"},
      {"HTML 502 page",
       raw("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>\r\n", 502),
       "example.com", "*"},
      {"empty body", raw(""), "example.com", "*"},
      {"invalid UTF-8",
       Json::array({{{"path", "/Record.List"},
                     {"raw_hex", "7b22737461747573223a7b22636f6465223a22ff227d7d"}}}),
       "example.com", "*"},
      {"wrong token", Json::array(), "example.com", "Login fail, please check login info",
       "520,0000000000000000"},
      {"unknown domain", Json::array(), "example.net", "Domain id invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState({www});
    DNSPod client = Client(c.token);
    // A good listing first, so that there is an entry to keep.
    DNSPod good = Client();
    ASSERT_FALSE(good.GetRecordList("example.com"));
    std::shared_ptr<const RecordList> before = good.CachedRecordListForTesting("example.com");
    ASSERT_TRUE(before);

    WriteState({www}, c.faults);
    // `client` has no entry yet (and perhaps the wrong token); `good` has one.
    std::vector<DNSPod*> callers = {&client};
    if (c.token == kToken) callers.push_back(&good);
    for (DNSPod* caller : callers) {
      Error error = Set(*caller, c.domain, "www", "203.0.113.7");
      ASSERT_TRUE(error);
      if (c.error == "*") {
        EXPECT_FALSE(error.message().empty());
        EXPECT_NE(error.message(), "boom");
      } else {
        EXPECT_EQ(error.message(), c.error);
      }
      ExpectNoSecret(error);
    }
    EXPECT_EQ(good.CachedRecordListForTesting("example.com"), before);
    EXPECT_EQ(client.CachedRecordListForTesting(c.domain), nullptr);
    std::vector<Json> requests = TakeRequests();
    EXPECT_EQ(requests.size(), 1 + callers.size());
    for (const Json& request : requests) EXPECT_EQ(request["path"], "/Record.List");
  }
}

// Absence, which a create and the missing-record line rest on, is proven
// only by the provider's "no records" (code "10", whatever records its reply
// might carry), kept as an empty listing, or by a whole listing of records
// korvu can read. Any other listing without the record fails the entry, and
// nothing is made.
TEST_F(DNSPodTest, AbsenceIsProvenOnlyByTheProvider) {
  const Json www = Record("11", "www", "A", "198.51.100.1");
  Json noId = www;
  noId["id"] = "";
  auto listing = [](const Json& info, const Json& records) {
    Json reply = {{"status", {{"code", "1"}}}};
    if (!info.is_null()) reply["info"] = {{"record_total", info}};
    if (!records.is_null()) reply["records"] = records;
    return reply;
  };
  struct Case {
    const char* name;
    Json body;  // null: the stand-in's own answer for a domain without records
    bool proven;
  } cases[] = {
      {"the provider's own no records", nullptr, true},
      {"code 10 with records", {{"status", {{"code", "10"}}}, {"records", {www}}}, true},
      {"a whole empty listing", listing("0", Json::array()), true},
      {"no records key", {{"status", {{"code", "1"}}}, {"info", {{"record_total", "0"}}}}, false},
      {"records null",
       {{"status", {{"code", "1"}}}, {"info", {{"record_total", "0"}}}, {"records", nullptr}},
       false},
      {"no record_total", listing(nullptr, Json::array()), false},
      {"a record_total that is no number", listing("none", Json::array()), false},
      {"a null record", listing("1", Json::array({nullptr})), false},
      {"a record without a name",
       listing("1", Json::array({Record("12", "", "A", "198.51.100.1")})), false},
      {"the record without an id", listing("1", Json::array({noId})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState({}, c.body.is_null() ? Json::array()
                                    : Json::array({{{"path", "/Record.List"}, {"reply", c.body}}}));
    DNSPod client = Client();
    std::expected<std::string, Error> value = client.GetDdnsRecordValue(Entry("www"));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message() == "record not found", c.proven) << value.error().message();
    TakeRequests();
    std::expected<SetResult, SetError> set = client.SetDdnsRecord(
        Entry("www", RecordType::kA, "", 0, true), "203.0.113.7", {.create = true});
    std::vector<Json> requests = TakeRequests();
    if (c.proven) {
      ASSERT_TRUE(set) << set.error().message();
      EXPECT_EQ(set->outcome, SetOutcome::kCreated);
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1]["path"], "/Record.Create");
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().message(), "record not found");
    EXPECT_NE(set.error().failure(), Failure::kRecordNotFound);
    ASSERT_EQ(requests.size(), 1u);
  }
  // The provider's no records is kept as an empty listing.
  WriteState({});
  DNSPod client = Client();
  EXPECT_EQ(Set(client, "example.com", "www", "203.0.113.7").message(), "record not found");
  std::shared_ptr<const RecordList> cached = client.CachedRecordListForTesting("example.com");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Status.Code, "10");
  EXPECT_TRUE(cached->Records.empty());
}

// A zone of 600 other records and the entry's own, past the first page of an
// unfiltered listing (500 records, the page of DNSPod's international API):
// the client asks for the entry's records only, by name, type and, when the
// entry names one, line, and so finds its record whatever the zone holds.
TEST_F(DNSPodTest, AsksForTheEntrysRecordsOnly) {
  std::vector<Json> records;
  for (int i = 0; i < 600; ++i) {
    // Appended, not `"h" + ...`, which g++ 12 at -O3 misreads as an
    // overlapping copy.
    std::string name = "h";
    name += std::to_string(i);
    records.push_back(Record(std::to_string(100 + i), name, "A", "192.0.2.1"));
  }
  records.push_back(Record("900", "www", "AAAA", "2001:db8::1"));
  records.push_back(Record("901", "www", "A", "198.51.100.1", "电信"));
  struct Case {
    const char* name;
    DomainConfig entry;
    std::string filters;  // of Record.List, after the credential
  } cases[] = {
      {"no line: any line", Entry("www", RecordType::kA, "", 0, true),
       "&record_type=A&sub_domain=www"},
      {"its line, the name in lower case", Entry("WWW", RecordType::kA, "电信", 0, true),
       "&record_line=%E7%94%B5%E4%BF%A1&record_type=A&sub_domain=www"},
      {"AAAA", Entry("www", RecordType::kAaaa, "", 0, true), "&record_type=AAAA&sub_domain=www"},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(records, Json::array(), {{"page_length", 500}});
    const std::string address = c.entry.Type == RecordType::kAaaa ? "2001:db8::7" : "203.0.113.7";
    std::expected<SetResult, SetError> set =
        client.SetDdnsRecord(c.entry, address, {.create = true});
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->outcome, SetOutcome::kUpdated);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], std::string(kListForm) + c.filters);
    EXPECT_NE(requests[1]["path"], "/Record.Create");
    EXPECT_EQ(ReadState()["domains"]["example.com"]["records"].size(), records.size());
  }
}

// A listing that holds fewer records than it says there are (the entry's own
// records run past one page) is a failed listing: never proof that the
// record is missing, so nothing is made; and a record it holds is not set
// either, since a later page may hold the first one.
TEST_F(DNSPodTest, AListingCutShortFails) {
  const Json www = Record("11", "www", "A", "198.51.100.1");
  auto cut = [](const Json& records, const Json& total) {
    Json reply = {
        {"status", {{"code", "1"}}}, {"info", {{"record_total", total}}}, {"records", records}};
    return Json::array({{{"path", "/Record.List"}, {"reply", reply}}});
  };
  struct Case {
    const char* name;
    Json faults;
    Json settings;
  } cases[] = {
      {"a page of two round-robin records", Json::array(), {{"page_length", 1}}},
      {"none of three", cut(Json::array(), "3"), Json::object()},
      {"another of two", cut(Json::array({Record("12", "www", "A", "198.51.100.2", "电信")}), "2"),
       Json::object()},
      {"the total as a number", cut(Json::array({www}), 2), Json::object()},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState({www, Record("12", "www", "A", "198.51.100.2")}, c.faults, c.settings);
    std::expected<SetResult, SetError> set = client.SetDdnsRecord(
        Entry("www", RecordType::kA, "", 0, true), "203.0.113.7", {.create = true});
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().message(), "record not found");
    EXPECT_NE(set.error().message(), "create record error");
    EXPECT_EQ(set.error().failure(), Failure::kProviderError);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/Record.List");
    EXPECT_FALSE(client.GetDdnsRecordValue(Entry("www")));
    TakeRequests();
  }
}

}  // namespace
}  // namespace dnspod_testing
}  // namespace korvu
