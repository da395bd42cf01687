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

// Updates: Record.Ddns for an A record, Record.Modify for an AAAA record or
// a TTL to set, each keeping the record's line and state; refused TTLs and
// failed updates.

// An AAAA record: the entry of that type picks the AAAA record of its name
// and sets it with Record.Modify, sending the record's own line, TTL and
// state, so that the provider keeps them; the A record of the same name is
// set with Record.Ddns, byte for byte as before.
TEST_F(DNSPodTest, SetsAnAaaaRecordWithRecordModify) {
  auto aaaa = [](const std::string& id, const std::string& value, const std::string& ttl,
                 const std::string& enabled, const std::string& line = kDefaultLine) {
    Json record = Record(id, "www", "AAAA", value, line);
    record["ttl"] = ttl;
    record["enabled"] = enabled;
    record["status"] = enabled == "1" ? "enable" : "disable";
    return record;
  };
  const std::string listForm = std::string("domain=example.com&format=json&") + kTokenForm;
  struct Case {
    std::string name;
    std::vector<Json> records;
    std::string address;
    std::string modifyForm;  // empty: nothing but the listing is sent
    std::string error = "";
  };
  const Case cases[] = {
      {"enabled, TTL 120",
       {Record("11", "www", "A", "198.51.100.1"), aaaa("17", "2001:db8::1", "120", "1")},
       "2001:db8::7",
       listForm + "&record_id=17&record_line=" + kDefaultLineForm +
           "&record_type=AAAA&status=enable&sub_domain=www&ttl=120&value=2001%3Adb8%3A%3A7"},
      {"disabled, other line",
       {aaaa("18", "2001:db8::1", "3600", "0", "电信")},
       "2001:db8:0:1::1",
       listForm + "&record_id=18&record_line=%E7%94%B5%E4%BF%A1&record_type=AAAA&status=disable" +
           "&sub_domain=www&ttl=3600&value=2001%3Adb8%3A0%3A1%3A%3A1"},
      {"first of two AAAA records",
       {aaaa("19", "2001:db8::1", "600", "1"), aaaa("20", "2001:db8::2", "600", "1")},
       "2001:db8::7",
       listForm + "&record_id=19&record_line=" + kDefaultLineForm +
           "&record_type=AAAA&status=enable&sub_domain=www&ttl=600&value=2001%3Adb8%3A%3A7"},
      {"already holds the address", {aaaa("17", "2001:db8::7", "120", "1")}, "2001:db8::7", ""},
      // Compared as addresses: another spelling of the same one is no change.
      {"holds the address in upper case, zeros written out",
       {aaaa("17", "2001:DB8:0:0:0:0:0:7", "120", "1")},
       "2001:db8::7",
       ""},
      {"only an A record",
       {Record("11", "www", "A", "198.51.100.1")},
       "2001:db8::7",
       "",
       "record not found"},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.records);
    std::expected<SetResult, Error> set =
        client.SetDdnsRecord({"example.com", "www", RecordType::kAaaa}, c.address);
    std::vector<Json> requests = TakeRequests();
    if (!c.error.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), c.error);
    } else {
      ASSERT_TRUE(set) << set.error().message();
      EXPECT_EQ(set->outcome,
                c.modifyForm.empty() ? SetOutcome::kAlreadyHeld : SetOutcome::kUpdated);
      // What the record held before, for the change's message.
      EXPECT_EQ(set->previous, c.modifyForm.empty() ? "" : "2001:db8::1");
    }
    ASSERT_EQ(requests.size(), c.modifyForm.empty() ? 1u : 2u);
    EXPECT_EQ(requests[0]["path"], "/Record.List");
    EXPECT_EQ(requests[0]["body"], listForm + "&record_type=AAAA&sub_domain=www");
    if (c.modifyForm.empty()) continue;
    EXPECT_EQ(requests[1]["path"], "/Record.Modify");
    EXPECT_EQ(requests[1]["body"], c.modifyForm);
    // The provider changed that record's value and kept everything else.
    const std::string body = requests[1]["body"];
    const size_t idAt = body.find("&record_id=") + std::string("&record_id=").size();
    const std::string updatedId = body.substr(idAt, body.find('&', idAt) - idAt);
    Json records = ReadState()["domains"]["example.com"]["records"];
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      Json want = c.records[i];
      if (want["id"] == updatedId) want["value"] = c.address;
      want.erase("updated_on");
      records[i].erase("updated_on");
      EXPECT_EQ(records[i], want) << i;
    }
  }

  // The A entry of the same name: Record.Ddns, as ever.
  WriteState({Record("11", "www", "A", "198.51.100.1"), aaaa("17", "2001:db8::1", "120", "1")});
  ASSERT_FALSE(Set(client, "example.com", "www", "203.0.113.7"));
  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/Record.Ddns");
  EXPECT_EQ(requests[1]["body"], listForm + "&record_id=11&record_line=" + kDefaultLineForm +
                                     "&sub_domain=www&value=203.0.113.7");
  Json records = ReadState()["domains"]["example.com"]["records"];
  EXPECT_EQ(records[0]["value"], "203.0.113.7");
  EXPECT_EQ(records[1]["value"], "2001:db8::1");
}

// The entry's TTL on the wire, for A and AAAA: Record.Modify whenever there
// is a TTL to set (Record.Ddns cannot), keeping the record's line and state;
// a record whose value is right but whose TTL is not is updated.
TEST_F(DNSPodTest, TtlAndLineOnTheWire) {
  auto record = [](const std::string& type, const std::string& value, const std::string& ttl,
                   const std::string& enabled = "1", const std::string& line = kDefaultLine) {
    Json r = Record("17", "www", type, value, line);
    r["ttl"] = ttl;
    r["enabled"] = enabled;
    r["status"] = enabled == "1" ? "enable" : "disable";
    return r;
  };
  const std::string modify = std::string(kListForm) + "&record_id=17&record_line=";
  struct Case {
    const char* name;
    Json listed;
    DomainConfig entry;
    bool setTtl;
    std::string address;
    std::string path;  // empty: the listing alone
    std::string form = "";
  } cases[] = {
      {"A with a TTL: Record.Modify", record("A", "198.51.100.1", "600"),
       Entry("www", RecordType::kA, "", 120), true, "203.0.113.7", "/Record.Modify",
       modify + kDefaultLineForm +
           "&record_type=A&status=enable&sub_domain=www&ttl=120&value=203.0.113.7"},
      {"A, the TTL alone differs, a disabled record on a line",
       record("A", "203.0.113.7", "600", "0", "电信"), Entry("www", RecordType::kA, "电信", 120),
       true, "203.0.113.7", "/Record.Modify",
       modify + "%E7%94%B5%E4%BF%A1&record_type=A&status=disable&sub_domain=www&ttl=120"
                "&value=203.0.113.7"},
      {"A, value and TTL right", record("A", "203.0.113.7", "120"),
       Entry("www", RecordType::kA, "", 120), true, "203.0.113.7", ""},
      {"A without a TTL: Record.Ddns, the TTL untouched", record("A", "198.51.100.1", "120"),
       Entry("www"), true, "203.0.113.7", "/Record.Ddns",
       modify + kDefaultLineForm + "&sub_domain=www&value=203.0.113.7"},
      {"A whose TTL was refused: Record.Ddns", record("A", "198.51.100.1", "600"),
       Entry("www", RecordType::kA, "", 120), false, "203.0.113.7", "/Record.Ddns",
       modify + kDefaultLineForm + "&sub_domain=www&value=203.0.113.7"},
      {"A whose TTL was refused, value right", record("A", "203.0.113.7", "600"),
       Entry("www", RecordType::kA, "", 120), false, "203.0.113.7", ""},
      {"AAAA with a TTL", record("AAAA", "2001:db8::1", "120", "1", "电信"),
       Entry("www", RecordType::kAaaa, "电信", 3600), true, "2001:db8::7", "/Record.Modify",
       modify + "%E7%94%B5%E4%BF%A1&record_type=AAAA&status=enable&sub_domain=www&ttl=3600"
                "&value=2001%3Adb8%3A%3A7"},
      {"AAAA, the TTL alone differs", record("AAAA", "2001:db8::7", "120"),
       Entry("www", RecordType::kAaaa, "", 1), true, "2001:db8::7", "/Record.Modify",
       modify + kDefaultLineForm +
           "&record_type=AAAA&status=enable&sub_domain=www&ttl=1&value=2001%3Adb8%3A%3A7"},
      {"AAAA without a TTL keeps the listed one", record("AAAA", "2001:db8::1", "120"),
       Entry("www", RecordType::kAaaa), true, "2001:db8::7", "/Record.Modify",
       modify + kDefaultLineForm +
           "&record_type=AAAA&status=enable&sub_domain=www&ttl=120&value=2001%3Adb8%3A%3A7"},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState({c.listed});
    std::expected<SetResult, Error> set =
        client.SetDdnsRecord(c.entry, c.address, {.setTtl = c.setTtl});
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->outcome, c.path.empty() ? SetOutcome::kAlreadyHeld : SetOutcome::kUpdated);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), c.path.empty() ? 1u : 2u);
    if (c.path.empty()) continue;
    EXPECT_EQ(requests[1]["path"], c.path);
    EXPECT_EQ(requests[1]["body"], c.form);
    const Json stored = ReadState()["domains"]["example.com"]["records"][0];
    EXPECT_EQ(stored["value"], c.address);
    EXPECT_EQ(stored["ttl"], c.setTtl && c.entry.Ttl ? std::to_string(c.entry.Ttl)
                                                     : c.listed["ttl"].get<std::string>());
    EXPECT_EQ(stored["enabled"], c.listed["enabled"]);
  }
}

// Record.Modify replaces the record's state too: it is sent as listed,
// "disable" only for enabled "0". A record listed without a state korvu
// knows is never switched on or off by a guess: the entry fails and nothing
// is sent. Record.Ddns sends no state and is not held up.
TEST_F(DNSPodTest, SendsTheRecordsStateOnlyWhenKnown) {
  struct Case {
    const char* name;
    Json enabled;  // null: the key left out
    RecordType type;
    std::string status;  // sent; empty: nothing but the listing
    std::string path = "/Record.Modify";
  } cases[] = {
      {"enabled", "1", RecordType::kAaaa, "enable"},
      {"disabled", "0", RecordType::kAaaa, "disable"},
      {"no enabled", nullptr, RecordType::kAaaa, ""},
      {"enabled empty", "", RecordType::kAaaa, ""},
      {"enabled 2", "2", RecordType::kAaaa, ""},
      {"no enabled, Record.Ddns", nullptr, RecordType::kA, "", "/Record.Ddns"},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool v6 = c.type == RecordType::kAaaa;
    Json listed = Record("17", "www", v6 ? "AAAA" : "A", v6 ? "2001:db8::1" : "198.51.100.1");
    if (c.enabled.is_null()) {
      listed.erase("enabled");
    } else {
      listed["enabled"] = c.enabled;
    }
    WriteState({listed});
    const std::string address = v6 ? "2001:db8::7" : "203.0.113.7";
    std::expected<SetResult, SetError> set = client.SetDdnsRecord(Entry("www", c.type), address);
    std::vector<Json> requests = TakeRequests();
    if (c.status.empty() && c.path == "/Record.Modify") {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().failure(), Failure::kProviderError);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(ReadState()["domains"]["example.com"]["records"][0], listed);
      continue;
    }
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], c.path);
    const std::string form = requests[1]["body"];
    if (c.status.empty()) {
      EXPECT_EQ(form.find("status="), std::string::npos) << form;
    } else {
      EXPECT_NE(form.find("&status=" + c.status + "&"), std::string::npos) << form;
    }
  }
}

// Record.Modify replaces the whole record, and the provider drops a weight
// it is not sent: a weighted record's weight is sent back as listed (a
// number or its text), and none for a record without one.
TEST_F(DNSPodTest, RecordModifyKeepsTheListedWeight) {
  struct Case {
    const char* name;
    Json weight;
    DomainConfig entry;
    std::string sent;  // empty: no weight field
  } cases[] = {
      {"AAAA, a weight", 30, Entry("www", RecordType::kAaaa), "30"},
      {"AAAA, a weight of 0 as a text", "0", Entry("www", RecordType::kAaaa), "0"},
      {"A with a TTL, a weight", 100, Entry("www", RecordType::kA, "", 120), "100"},
      {"AAAA, no weight", nullptr, Entry("www", RecordType::kAaaa), ""},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool v6 = c.entry.Type == RecordType::kAaaa;
    Json listed = Record("17", "www", v6 ? "AAAA" : "A", v6 ? "2001:db8::1" : "198.51.100.1");
    listed["weight"] = c.weight;
    WriteState({listed});
    std::expected<SetResult, SetError> set =
        client.SetDdnsRecord(c.entry, v6 ? "2001:db8::7" : "203.0.113.7");
    ASSERT_TRUE(set) << set.error().message();
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/Record.Modify");
    const std::string form = requests[1]["body"];
    if (c.sent.empty()) {
      EXPECT_EQ(form.find("weight="), std::string::npos) << form;
    } else {
      EXPECT_TRUE(form.ends_with("&weight=" + c.sent)) << form;
    }
    const Json stored = ReadState()["domains"]["example.com"]["records"][0]["weight"];
    EXPECT_EQ(stored,
              c.weight.is_string() ? Json(std::stoi(c.weight.get<std::string>())) : c.weight);
  }
}

// The record's own TTL, which korvu only sends back, refused (the plan's
// least rose since it was set): the value is set alone, the record takes
// the domain's TTL, and the result says both TTLs for the cycle's line and
// the value replaced for the change message.
TEST_F(DNSPodTest, ARefusedListedTtlHasTheValueSetAlone) {
  Json listed = Record("17", "www", "AAAA", "2001:db8::1");
  listed["ttl"] = "60";
  WriteState({listed}, Json::array(), {{"min_ttl", 600}});
  DNSPod client = Client();
  std::expected<SetResult, SetError> set =
      client.SetDdnsRecord(Entry("www", RecordType::kAaaa), "2001:db8::7");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->outcome, SetOutcome::kUpdated);
  EXPECT_EQ(set->refusedTtl, "60");
  EXPECT_EQ(set->heldTtl, "600");
  EXPECT_EQ(set->previous, "2001:db8::1");  // for the change message
  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]["path"], "/Record.Modify");
  EXPECT_NE(requests[1]["body"].get<std::string>().find("&ttl=60&"), std::string::npos);
  EXPECT_EQ(requests[2]["path"], "/Record.Modify");
  EXPECT_EQ(requests[2]["body"].get<std::string>().find("ttl="), std::string::npos);
  EXPECT_EQ(requests[3]["path"], "/Record.List");
  const Json stored = ReadState()["domains"]["example.com"]["records"][0];
  EXPECT_EQ(stored["value"], "2001:db8::7");
  EXPECT_EQ(stored["ttl"], "600");
}

// A TTL below the least the domain's plan allows: refused, nothing changed
// or made, and the cycle is told so.
TEST_F(DNSPodTest, ARefusedTtlChangesNothing) {
  const Json www = Record("17", "www", "A", "198.51.100.1");
  struct Case {
    const char* name;
    std::vector<Json> records;
    DomainConfig entry;
    std::string path;
  } cases[] = {
      {"A", {www}, Entry("www", RecordType::kA, "", 60), "/Record.Modify"},
      {"AAAA",
       {Record("17", "www", "AAAA", "2001:db8::1")},
       Entry("www", RecordType::kAaaa, "", 599),
       "/Record.Modify"},
      {"a record to make", {}, Entry("www", RecordType::kA, "", 60, true), "/Record.Create"},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.records, Json::array(), {{"min_ttl", 600}});
    const std::string before = ReadState().dump();
    const std::string address = c.entry.Type == RecordType::kAaaa ? "2001:db8::7" : "203.0.113.7";
    std::expected<SetResult, Error> set =
        client.SetDdnsRecord(c.entry, address, {.create = c.entry.Create});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "ttl refused");
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], c.path);
    EXPECT_EQ(ReadState().dump(), before);
  }
}

// Failed Record.Modify replies: the entry fails as a failed Record.Ddns does,
// and a refused login pauses the client.
TEST_F(DNSPodTest, FailedAaaaUpdatesReturnTheirError) {
  auto fault = [](const Json& action) {
    Json rule = {{"path", "/Record.Modify"}};
    rule.update(action);
    return Json::array({rule});
  };
  struct Case {
    std::string name;
    Json faults;
    std::string error;  // the exact text, or "*" for any error but these two
  };
  const Case cases[] = {
      {"refused", fault({{"status", {{"code", "-15"}, {"message", "Domain is locked"}}}}),
       "update record error"},
      {"code \" 1\"", fault({{"status", {{"code", " 1"}}}}), "update record error"},
      {"null body", fault({{"raw", "null"}}), "update record error"},
      {"code as a number", fault({{"status", {{"code", 1}}}}), "*"},
      {"HTML 502 page", fault({{"raw", "<html>502 Bad Gateway</html>"}, {"http_status", 502}}),
       "*"},
      {"login refused", fault({{"status", {{"code", "-1"}}}}), "update record error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = Record("17", "www", "AAAA", "2001:db8::1");
    WriteState({record}, c.faults);
    DNSPod client = Client();
    std::expected<SetResult, Error> set =
        client.SetDdnsRecord({"example.com", "www", RecordType::kAaaa}, "2001:db8::7");
    ASSERT_FALSE(set);
    if (c.error == "*") {
      EXPECT_NE(set.error().message(), "update record error");
      EXPECT_NE(set.error().message(), "record not found");
    } else {
      EXPECT_EQ(set.error().message(), c.error);
    }
    ExpectNoSecret(set.error());
    EXPECT_EQ(TakeRequests().size(), 2u);
    EXPECT_EQ(ReadState()["domains"]["example.com"]["records"][0]["value"], "2001:db8::1");
    // Only a refused login pauses: the next call sends nothing.
    const bool paused = c.name == "login refused";
    EXPECT_EQ(bool(client.GetRecordList("example.com")), paused);
    EXPECT_EQ(TakeRequests().size(), paused ? 0u : 1u);
  }
}

// Failed updates: the listing stays cached.
TEST_F(DNSPodTest, FailedUpdatesReturnTheirError) {
  auto fault = [](const Json& action) {
    Json rule = {{"path", "/Record.Ddns"}, {"sub_domain", "www"}};
    rule.update(action);
    return Json::array({rule});
  };
  struct Case {
    std::string name;
    Json faults;
    std::string error;  // the exact text, or "*" for any error but these two
  };
  const Case cases[] = {
      {"refused", fault({{"status", {{"code", "-15"}, {"message", "Domain is locked"}}}}),
       "update record error"},
      {"code \" 1\"", fault({{"status", {{"code", " 1"}}}}), "update record error"},
      {"null body", fault({{"raw", "null"}}), "update record error"},
      {"code as a number", fault({{"status", {{"code", 1}}}}), "*"},
      {"HTML 502 page", fault({{"raw", "<html>502 Bad Gateway</html>"}, {"http_status", 502}}),
       "*"},
      {"connection dropped", fault({{"drop", true}}), "*"},
      // The provider's own refusal: the line no longer matches.
      {"line changed", Json::array(), "update record error"},
      // Only the code is read: a message of any type is fine.
      {"message as a number", fault({{"reply", {{"status", {{"code", "1"}, {"message", 5}}}}}}),
       ""},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState({Record("11", "www", "A", "198.51.100.1")}, c.faults);
    if (c.name == "line changed") {
      // Listed with the default line; someone changed it before the update.
      Json state = ReadState();
      state["domains"]["example.com"]["records"][0]["line"] = "电信";
      state["faults"] = {
          {{"path", "/Record.List"},
           {"reply",
            {{"status", {{"code", "1"}}},
             {"records", Json::array({Record("11", "www", "A", "198.51.100.1")})}}}}};
      WriteWholeState(state);
    }
    std::shared_ptr<const RecordList> before = client.CachedRecordListForTesting("example.com");
    Error error = Set(client, "example.com", "www", "203.0.113.7");
    if (c.error.empty()) {
      EXPECT_FALSE(error) << error.message();
    } else if (c.error == "*") {
      ASSERT_TRUE(error);
      EXPECT_NE(error.message(), "update record error");
      EXPECT_NE(error.message(), "record not found");
    } else {
      EXPECT_EQ(error.message(), c.error);
    }
    ExpectNoSecret(error);
    std::shared_ptr<const RecordList> after = client.CachedRecordListForTesting("example.com");
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->Records.at(0).Value, "198.51.100.1");
    // A dropped connection may be tried once more by the HTTP client on a
    // fresh connection (it was a kept-alive one); never more.
    size_t requests = TakeRequests().size();
    EXPECT_TRUE(requests == 2 || (requests == 3 && c.name == "connection dropped")) << requests;
  }
}

}  // namespace
}  // namespace dnspod_testing
}  // namespace korvu
