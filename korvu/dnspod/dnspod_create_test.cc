#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/config.h"
#include "korvu/dnspod/dnspod.h"
#include "korvu/dnspod/dnspod_testing.h"

namespace korvu {
namespace dnspod_testing {
namespace {

// Records made when the cycle asks (Record.Create): what is sent, how a
// create fails, and the record made set by its id until it is listed.

// A record that does not exist is made only when the cycle asks, with the
// entry's type, line (默认 by default), TTL (600 by default), its name in
// lower case, and the address; the answer's id is given back.
TEST_F(DNSPodTest, MakesAMissingRecordWhenAsked) {
  const std::vector<Json> apex = {Record("1", "@", "NS", "f1g1ns1.dnspod.net."),
                                  Record("2", "@", "NS", "f1g1ns2.dnspod.net."),
                                  Record("3", "www", "CNAME", "example.net.")};
  struct Case {
    const char* name;
    std::string domain;
    DomainConfig entry;
    SetRequest request;
    std::string form;  // of Record.Create, after the credential
  } cases[] = {
      {"A, the defaults",
       "example.com",
       Entry("nas"),
       {.create = true},
       "&record_line=%E9%BB%98%E8%AE%A4&record_type=A&sub_domain=nas&ttl=600&value=203.0.113.7"},
      {"AAAA on a line, with a TTL, the name in capitals",
       "example.com",
       Entry("NAS", RecordType::kAaaa, "电信", 120),
       {.create = true},
       "&record_line=%E7%94%B5%E4%BF%A1&record_type=AAAA&sub_domain=nas&ttl=120"
       "&value=2001%3Adb8%3A%3A7"},
      {"the apex, beside its NS records",
       "example.com",
       Entry("@"),
       {.create = true},
       "&record_line=%E9%BB%98%E8%AE%A4&record_type=A&sub_domain=%40&ttl=600"
       "&value=203.0.113.7"},
      {"a refused TTL: the default",
       "example.com",
       Entry("nas", RecordType::kA, "", 60),
       {.create = true, .setTtl = false},
       "&record_line=%E9%BB%98%E8%AE%A4&record_type=A&sub_domain=nas&ttl=600&value=203.0.113.7"},
      {"a domain without records",
       "empty.example",
       Entry("nas"),
       {.create = true},
       "&record_line=%E9%BB%98%E8%AE%A4&record_type=A&sub_domain=nas&ttl=600&value=203.0.113.7"},
      {"not asked", "example.com", Entry("nas", RecordType::kA, "", 0, true), {}, ""},
  };
  DNSPod client = Client();
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(apex);
    c.entry.Domain = c.domain;
    const bool v6 = c.entry.Type == RecordType::kAaaa;
    const std::string address = v6 ? "2001:db8::7" : "203.0.113.7";
    std::expected<SetResult, Error> set = client.SetDdnsRecord(c.entry, address, c.request);
    std::vector<Json> requests = TakeRequests();
    if (c.form.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), "record not found");
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/Record.Create");
    EXPECT_EQ(requests[1]["body"], "domain=" + c.domain + "&format=json&" + kTokenForm + c.form);
    const Json made = ReadState()["domains"][c.domain]["records"].back();
    EXPECT_EQ(*set, SetResult(SetOutcome::kCreated, made["id"]));
    EXPECT_EQ(made["value"], address);
    // Listed now, it is the entry's record: nothing more to do.
    std::expected<SetResult, Error> again = client.SetDdnsRecord(c.entry, address, c.request);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, SetOutcome::kAlreadyHeld);
    EXPECT_EQ(TakeRequests().size(), 1u);
  }
}

// Every failure of a create that was sent is one the cycle knows: refused
// by an answer with an error code (nothing was made: "create refused"), or
// not answered with anything it can read, so that it may have made the
// record ("create record error"). A refused TTL is told apart too.
TEST_F(DNSPodTest, ACreateThatFailsSaysSo) {
  auto create = [](const Json& action) {
    Json rule = {{"path", "/Record.Create"}};
    rule.update(action);
    return Json::array({rule});
  };
  // Made by someone a moment ago: not listed yet.
  Json hidden = Record("40", "nas", "A", "203.0.113.7");
  hidden["hidden_until"] = 4102444800;  // 2100
  struct Case {
    const char* name;
    std::vector<Json> records;
    Json faults;
    Json settings;
    DomainConfig entry;
    std::string error;
  } cases[] = {
      {"the same record exists (104)",
       {hidden},
       Json::array(),
       Json::object(),
       Entry("nas"),
       "create refused"},
      {"over the round-robin limit (500025)",
       {hidden},
       Json::array(),
       {{"max_same", 1}},
       Entry("nas", RecordType::kA, "", 0),
       "create refused"},
      {"a line the domain has not",
       {},
       Json::array(),
       Json::object(),
       Entry("nas", RecordType::kA, "火星"),
       "create refused"},
      {"the connection dropped",
       {},
       create({{"drop", true}}),
       Json::object(),
       Entry("nas"),
       "create record error"},
      {"an HTML page",
       {},
       create({{"http_status", 502}, {"raw", "<html>502</html>"}}),
       Json::object(),
       Entry("nas"),
       "create record error"},
      {"a TTL below the plan's least",
       {},
       Json::array(),
       {{"min_ttl", 600}},
       Entry("nas", RecordType::kA, "", 300),
       "ttl refused"},
  };
  DNSPod client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.records, c.faults, c.settings);
    const std::string before = ReadState().dump();
    const std::string address = c.name == std::string("over the round-robin limit (500025)")
                                    ? "203.0.113.8"
                                    : "203.0.113.7";
    std::expected<SetResult, Error> set = client.SetDdnsRecord(c.entry, address, {.create = true});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), c.error);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/Record.Create");
    EXPECT_EQ(ReadState().dump(), before);
  }
  // An answer without an id: made all the same.
  WriteState({}, create({{"reply", {{"status", {{"code", "1"}}}}}}));
  std::expected<SetResult, Error> set =
      client.SetDdnsRecord(Entry("nas"), "203.0.113.7", {.create = true});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, SetResult(SetOutcome::kCreated, ""));
}

// The record just made is not listed for a while: the id from the answer
// sets it meanwhile, as it was made (its name, line and type).
TEST_F(DNSPodTest, TheRecordMadeIsSetByItsIdUntilListed) {
  WriteState({}, Json::array(), {{"hide_new_for", 3600}});
  DNSPod client = Client();
  std::expected<SetResult, Error> made =
      client.SetDdnsRecord(Entry("NAS"), "203.0.113.7", {.create = true});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->outcome, SetOutcome::kCreated);
  ASSERT_FALSE(made->createdId.empty());
  TakeRequests();
  // Not listed: without the id the record is not found, and none is made.
  EXPECT_EQ(Set(client, "example.com", "NAS", "203.0.113.8").message(), "record not found");
  TakeRequests();
  std::expected<SetResult, Error> set =
      client.SetDdnsRecord(Entry("NAS"), "203.0.113.8", {.createdId = made->createdId});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->outcome, SetOutcome::kUpdated);
  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/Record.Ddns");
  EXPECT_EQ(requests[1]["body"], std::string(kListForm) + "&record_id=" + made->createdId +
                                     "&record_line=" + kDefaultLineForm +
                                     "&sub_domain=nas&value=203.0.113.8");
  const Json records = ReadState()["domains"]["example.com"]["records"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["value"], "203.0.113.8");
}

}  // namespace
}  // namespace dnspod_testing
}  // namespace korvu
