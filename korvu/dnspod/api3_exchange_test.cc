#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "korvu/dnspod/api3.h"
#include "korvu/dnspod/api3_testing.h"
#include "korvu/updater.h"
#include "tests/support/log_lines.h"
#include "tests/support/testing.h"

namespace korvu {
namespace api3_testing {
namespace {

TEST_F(Api3Test, UpdatesTheRecordWithExactlyTheseTwoSignedRequests) {
  WriteState({Record(16894439, "www", "CNAME", "cname.example.net."),
              Record(16894440, "www", "A", "198.51.100.1", 3600),
              Record(16894441, "www", "A", "198.51.100.2")});
  auto client = Client();
  ASSERT_FALSE(Set(*client, "example.com", "www", "203.0.113.7"));

  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"],
            R"({"Domain":"example.com","Subdomain":"www","RecordType":"A","Limit":3000})");
  EXPECT_EQ(requests[1]["body"],
            R"({"Domain":"example.com","SubDomain":"www","RecordId":16894440,"RecordLine":"默认",)"
            R"("RecordLineId":"0","Value":"203.0.113.7","Ttl":3600})");
  const char* actions[] = {"DescribeRecordList", "ModifyDynamicDNS"};
  for (int i = 0; i < 2; ++i) {
    const Json& request = requests[i];
    SCOPED_TRACE(actions[i]);
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/");
    EXPECT_TRUE(request["fault"].is_null());
    const Json& headers = request["headers"];
    EXPECT_EQ(headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(headers["Host"], "127.0.0.1:" + port_);
    EXPECT_EQ(headers["X-TC-Action"], actions[i]);
    EXPECT_EQ(headers["X-TC-Version"], "2021-03-23");
    EXPECT_EQ(headers["User-Agent"], kUserAgent);
    const std::int64_t timestamp = std::stoll(headers["X-TC-Timestamp"].get<std::string>());
    EXPECT_LE(std::abs(timestamp - DNSPodApi3::UnixNow()), 60);
    EXPECT_TRUE(RE2::FullMatch(headers["Authorization"].get<std::string>(),
                               std::string("TC3-HMAC-SHA256 Credential=") + kSecretId +
                                   R"(/\d{4}-\d\d-\d\d/dnspod/tc3_request, )"
                                   R"(SignedHeaders=content-type;host;x-tc-action, )"
                                   R"(Signature=[0-9a-f]{64})"))
        << headers["Authorization"];
    // Only the signature travels: the key itself is nowhere in the request.
    EXPECT_EQ(request.dump().find(kSecretKey), std::string::npos);
  }
  Json records = ReadState()["domains"]["example.com"]["records"];
  EXPECT_EQ(records[1]["Value"], "203.0.113.7");
  EXPECT_EQ(records[1]["TTL"], 3600);
  EXPECT_EQ(records[2]["Value"], "198.51.100.2");

  // Now the value is equal: one listing, no update.
  std::expected<SetResult, Error> again =
      client->SetDdnsRecord({"example.com", "www"}, "203.0.113.7");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, SetOutcome::kAlreadyHeld);
  EXPECT_EQ(TakeRequests().size(), 1u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Api3Test, IdsAndTtlsTravelExactlyAsListed) {
  // Ids beyond a double's exact integers, TTLs at both ends of their range,
  // and an AAAA record.
  const std::int64_t big = 9007199254740993;
  const std::int64_t largest = INT64_MAX;
  WriteState({Record(big, "www", "A", "198.51.100.1", 604800),
              Record(largest, "v6", "AAAA", "2001:db8::1", 1)});
  auto client = Client();
  ASSERT_FALSE(Set(*client, "example.com", "www", "203.0.113.7"));
  ASSERT_FALSE(Set(*client, "example.com", "v6", "2001:db8::7", RecordType::kAaaa));
  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]["body"],
            R"({"Domain":"example.com","SubDomain":"www","RecordId":9007199254740993,)"
            R"("RecordLine":"默认","RecordLineId":"0","Value":"203.0.113.7",)"
            R"("Ttl":604800})");
  EXPECT_EQ(requests[2]["body"],
            R"({"Domain":"example.com","Subdomain":"v6","RecordType":"AAAA","Limit":3000})");
  EXPECT_EQ(requests[3]["body"],
            R"({"Domain":"example.com","SubDomain":"v6","RecordId":9223372036854775807,)"
            R"("RecordLine":"默认","RecordLineId":"0","Value":"2001:db8::7",)"
            R"("Ttl":1})");
  Json records = ReadState()["domains"]["example.com"]["records"];
  EXPECT_EQ(records[1]["Value"], "2001:db8::7");
}

TEST_F(Api3Test, FailuresReturnTheirErrorAndPauseNothing) {
  const std::string html = "<html><body>502 Bad Gateway</body></html>";
  auto response = [](const Json& fields) { return Json{{"Response", fields}}; };
  const Json www = Record(7, "www", "A", "198.51.100.1");
  struct Case {
    std::string name;
    std::vector<Json> records;
    Json fault;  // null: none
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"no such record", {Record(7, "home", "A", "198.51.100.1")}, nullptr, "record not found", 1},
      {"only another type",
       {Record(7, "www", "AAAA", "2001:db8::1")},
       nullptr,
       "record not found",
       1},
      {"an empty list without its count",
       {www},
       {{"reply", response({{"RecordList", Json::array()}})}},
       "the listing does not say how many records it has",
       1},
      {"a record without RecordId",
       {www},
       {{"path", "DescribeRecordList"},
        {"reply", response({{"RecordList", {{{"Name", "www"}, {"Type", "A"}, {"TTL", 600}}}}})}},
       "the entry's listed record has no RecordId or TTL",
       1},
      {"a record without TTL",
       {www},
       {{"path", "DescribeRecordList"},
        {"reply", response({{"RecordList", {{{"Name", "www"}, {"Type", "A"}, {"RecordId", 7}}}}})}},
       "the entry's listed record has no RecordId or TTL",
       1},
      {"RecordId as a text",
       {www},
       {{"path", "DescribeRecordList"},
        {"reply", response({{"RecordList", {{{"Name", "www"}, {"RecordId", "7"}}}}})}},
       "reply key \"RecordId\" is not a 64-bit integer",
       1},
      {"RecordId beyond 64 bits",
       {www},
       {{"path", "DescribeRecordList"},
        {"raw", R"({"Response":{"RecordList":[{"RecordId":9223372036854775808}]}})"}},
       "reply key \"RecordId\" is not a 64-bit integer",
       1},
      {"TTL with a fraction",
       {www},
       {{"path", "DescribeRecordList"}, {"raw", R"({"Response":{"RecordList":[{"TTL":600.5}]}})"}},
       "reply key \"TTL\" is not a 64-bit integer",
       1},
      {"LineId as a number",
       {www},
       {{"path", "DescribeRecordList"}, {"raw", R"({"Response":{"RecordList":[{"LineId":0}]}})"}},
       "reply key \"LineId\" is not a text",
       1},
      {"an HTML page",
       {www},
       {{"http_status", 502}, {"content_type", "text/html"}, {"raw", html}},
       "reply is not valid JSON",
       1},
      {"no Response", {www}, {{"reply", Json::object()}}, "reply has no Response", 1},
      // A success is a Response object without an Error key; nothing else.
      {"a null Response", {www}, {{"reply", {{"Response", nullptr}}}}, "reply has no Response", 1},
      {"an empty Error",
       {www},
       {{"reply", response({{"Error", Json::object()}, {"RecordList", Json::array({www})}})}},
       "reply has an Error without a Code",
       1},
      {"a null Error",
       {www},
       {{"reply", response({{"Error", nullptr}, {"RecordList", Json::array({www})}})}},
       "reply has an Error without a Code",
       1},
      {"an update answered with a null Response",
       {www},
       {{"path", "ModifyDynamicDNS"}, {"reply", {{"Response", nullptr}}}},
       "reply has no Response",
       2},
      {"an update answered with an empty Error",
       {www},
       {{"path", "ModifyDynamicDNS"}, {"reply", response({{"Error", Json::object()}})}},
       "update record error",
       2},
      {"an update answered with a null Error",
       {www},
       {{"path", "ModifyDynamicDNS"}, {"reply", response({{"Error", nullptr}})}},
       "update record error",
       2},
      // Values no record can have are never sent back.
      {"RecordId 0",
       {Record(0, "www", "A", "198.51.100.1")},
       nullptr,
       "the listed record's RecordId or TTL is out of range",
       1},
      {"a negative RecordId",
       {Record(-7, "www", "A", "198.51.100.1")},
       nullptr,
       "the listed record's RecordId or TTL is out of range",
       1},
      {"TTL 0",
       {Record(7, "www", "A", "198.51.100.1", 0)},
       nullptr,
       "the listed record's RecordId or TTL is out of range",
       1},
      {"TTL over a week",
       {Record(7, "www", "A", "198.51.100.1", 604801)},
       nullptr,
       "the listed record's RecordId or TTL is out of range",
       1},
      // Quotas concern the entry, not the key: nothing pauses.
      {"the bare LimitExceeded",
       {www},
       {{"path", "DescribeRecordList"},
        {"status", {{"Code", "LimitExceeded"}, {"Message", "quota"}}}},
       "LimitExceeded: quota",
       1},
      // The listed TTL refused, and then the value sent alone too.
      {"LimitExceeded.RecordTtlLimit",
       {www},
       {{"path", "ModifyDynamicDNS"},
        {"status", {{"Code", "LimitExceeded.RecordTtlLimit"}, {"Message", "ttl"}}}},
       "update record error",
       3},
      {"LimitExceeded.SubdomainLevelLimit",
       {www},
       {{"path", "DescribeRecordList"},
        {"status", {{"Code", "LimitExceeded.SubdomainLevelLimit"}, {"Message", "levels"}}}},
       "LimitExceeded.SubdomainLevelLimit: levels",
       1},
      {"another error code",
       {www},
       {{"path", "DescribeRecordList"},
        {"status", {{"Code", "InternalError"}, {"Message", "try again"}}}},
       "InternalError: try again",
       1},
      {"an update refused",
       {www},
       {{"path", "ModifyDynamicDNS"},
        {"status", {{"Code", "InvalidParameter.RecordValueInvalid"}, {"Message", "no"}}}},
       "update record error",
       2},
      {"a message that echoes the key and its id",
       {www},
       {{"path", "DescribeRecordList"},
        {"status",
         {{"Code", "InvalidParameter"},
          {"Message", std::string("bad ") + kSecretId + " / " + kSecretKey}}}},
       "InvalidParameter: bad *** / ***",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.records, c.fault.is_null() ? Json::array() : Json::array({c.fault}));
    auto client = Client();
    for (int round = 0; round < 2; ++round) {
      Error error = Set(*client, "example.com", "www", "203.0.113.7");
      EXPECT_TRUE(error);
      // Where the parser stopped is the decoder's business: the start says
      // enough.
      EXPECT_EQ(error.message().substr(0, c.error.size()), c.error);
      ExpectNoCredential(error);
      // No pause: the same requests again.
      EXPECT_EQ(TakeRequests().size(), c.requests) << "round " << round;
    }
  }
  EXPECT_TRUE(lines_.empty());
}

// A base URL written with slashes at its end: every request still goes to,
// and is signed for, the path "/".
TEST_F(Api3Test, ABaseUrlEndingInSlashesPostsToTheSignedPath) {
  WriteState({Record(7, "www", "A", "198.51.100.1")});
  const std::string origin = baseUrl_;
  int n = 0;
  for (const char* tail : {"/", "//"}) {
    SCOPED_TRACE(tail);
    baseUrl_ = origin + tail;
    auto client = Client();
    const std::string address = "203.0.113." + std::to_string(++n);
    EXPECT_FALSE(Set(*client, "example.com", "www", address));
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    for (const Json& request : requests) EXPECT_EQ(request["path"], "/");
    EXPECT_EQ(ReadState()["domains"]["example.com"]["records"][0]["Value"], address);
  }
}

// What the start of the daemon asks: the record's value as listed, by the same
// choice of record as an update makes, and nothing more. A value spelt
// another way than korvu's is the same address, and no update is sent.
TEST_F(Api3Test, TheListedValueIsReadWithoutChangingAnything) {
  WriteState({Record(7, "www", "AAAA", "2001:DB8:0:0:0:0:0:7"),
              Record(8, "www", "A", "198.51.100.1"), Record(9, "www", "A", "198.51.100.2"),
              Record(10, "home", "A", "198.51.100.3", 0)});
  auto client = Client();
  struct Case {
    DomainConfig entry;
    std::string value;  // or the error
  } cases[] = {
      {{"example.com", "www", RecordType::kAaaa}, "2001:DB8:0:0:0:0:0:7"},
      {{"example.com", "www", RecordType::kA}, "198.51.100.1"},
      {{"example.com", "mail", RecordType::kA}, "record not found"},
      {{"example.com", "home", RecordType::kA},
       "the listed record's RecordId or TTL is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.Prefix + "." + c.entry.Domain);
    std::expected<std::string, Error> value = client->GetDdnsRecordValue(c.entry);
    EXPECT_EQ(value ? *value : value.error().message(), c.value);
    std::vector<Json> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["X-TC-Action"], "DescribeRecordList");
  }
  std::expected<SetResult, Error> set =
      client->SetDdnsRecord({"example.com", "www", RecordType::kAaaa}, "2001:db8::7");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->outcome, SetOutcome::kAlreadyHeld);
  EXPECT_EQ(TakeRequests().size(), 1u);
  EXPECT_EQ(ReadState()["domains"]["example.com"]["records"][0]["Value"], "2001:DB8:0:0:0:0:0:7");
}

// Refusals pause the client on a clock the test moves, as refused logins
// pause the token client: a handful of requests in an hour.
TEST_F(Api3Test, RefusedKeyPausesEveryEntry) {
  Config config;
  for (const char* name : {"a", "b", "c"}) config.DomainList.push_back({"example.com", name});
  std::vector<Json> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(Record(100 + i, std::string(1, "abc"[i]), "A", "198.51.100.1"));
  }
  auto refusal = [](const char* code) {
    return Json{{"status", {{"Code", code}, {"Message", "no"}}}};
  };
  const std::vector<int> doubling = {0, 5, 15, 35};
  struct Case {
    std::string name;
    std::string key;
    Json fault;
    std::vector<int> sentAt;  // the minutes at which a request went out
  } cases[] = {
      {"a wrong key (AuthFailure.SignatureFailure)", "wrong", nullptr, doubling},
      {"AuthFailure.SecretIdNotFound", kSecretKey, refusal("AuthFailure.SecretIdNotFound"),
       doubling},
      {"FailedOperation.LoginFailed", kSecretKey, refusal("FailedOperation.LoginFailed"), doubling},
      {"InvalidParameter.AccountIsBanned", kSecretKey, refusal("InvalidParameter.AccountIsBanned"),
       doubling},
      {"RequestLimitExceeded", kSecretKey, refusal("RequestLimitExceeded"), doubling},
      {"RequestLimitExceeded.UinLimitExceeded", kSecretKey,
       refusal("RequestLimitExceeded.UinLimitExceeded"), doubling},
      // Logins banned: an hour at once.
      {"LimitExceeded.FailedLoginLimitExceeded",
       kSecretKey,
       refusal("LimitExceeded.FailedLoginLimitExceeded"),
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(records, c.fault.is_null() ? Json::array() : Json::array({c.fault}));
    now_ = Clock::time_point{};
    auto client = Client(c.key);
    const std::string log = dir_.path() + "/cycle.log";
    std::vector<int> sentAt;
    for (int cycle = 0; cycle < 120; ++cycle) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      Logger logger(fd);
      Updater updater(
          config, [] { return std::expected<std::string, Error>("203.0.113.7"); },
          [&client](const DomainConfig& entry, const std::string& address,
                    const SetRequest& request) {
            return client->SetDdnsRecord(entry, address, request);
          },
          logger);
      updater.UpdateDdnsRecords();
      close(fd);
      std::vector<std::string> failed;
      for (const DomainConfig& entry : config.DomainList) {
        failed.push_back(
            testing_support::RefreshFailed("203.0.113.7", entry.Prefix + ".example.com"));
      }
      ASSERT_EQ(testing_support::LogMessages(testing_support::ReadFile(log)), failed)
          << "cycle " << cycle;
      std::vector<Json> requests = TakeRequests();
      ASSERT_LE(requests.size(), 1u) << "cycle " << cycle;
      if (!requests.empty()) sentAt.push_back(cycle * 30 / 60);
      now_ = now_.load() + std::chrono::seconds(30);
    }
    EXPECT_EQ(sentAt, c.sentAt);
  }
  EXPECT_TRUE(lines_.empty());
}

// A key limited to other domains: only this domain's entries pause.
// What a failure came to, as the notifications name it: the codes as the
// pauses read them, and what a call stopped by a pause gives.
TEST_F(Api3Test, FailuresSayWhatTheyCameTo) {
  const Json www = Record(7, "www", "A", "198.51.100.1");
  auto status = [](const char* code, const char* path = nullptr) {
    Json fault = {{"status", {{"Code", code}, {"Message", "no"}}}};
    if (path) fault["path"] = path;
    return fault;
  };
  struct Case {
    std::string name;
    Json fault;  // null: none
    Json extra;
    Failure failure;
    std::string code;
    Failure again;  // the next call's
  } cases[] = {
      {"a refused key",
       status("AuthFailure.SecretIdNotFound"),
       {},
       Failure::kLoginRefused,
       "AuthFailure.SecretIdNotFound",
       Failure::kPaused},
      {"over the rate",
       status("RequestLimitExceeded"),
       {},
       Failure::kOverRate,
       "RequestLimitExceeded",
       Failure::kPaused},
      {"a domain the key may not touch",
       nullptr,
       {{"unauthorized_domains", {"example.com"}}},
       Failure::kKeyNotAllowed,
       "UnauthorizedOperation",
       Failure::kKeyNotAllowed},
      {"no such record",
       status("ResourceNotFound.NoDataOfRecord"),
       {},
       Failure::kRecordNotFound,
       "",
       Failure::kRecordNotFound},
      {"another code",
       status("InternalError"),
       {},
       Failure::kProviderError,
       "InternalError",
       Failure::kProviderError},
      {"a refused update",
       status("InvalidParameter.RecordValueInvalid", "ModifyDynamicDNS"),
       {},
       Failure::kProviderError,
       "InvalidParameter.RecordValueInvalid",
       Failure::kProviderError},
      {"an HTML page",
       {{"http_status", 502}, {"content_type", "text/html"}, {"raw", "<html>502</html>"}},
       {},
       Failure::kNetwork,
       "",
       Failure::kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState({www}, c.fault.is_null() ? Json::array() : Json::array({c.fault}),
               c.extra.is_null() ? Json::object() : c.extra);
    auto client = Client();
    std::expected<SetResult, SetError> set =
        client->SetDdnsRecord({"example.com", "www"}, "203.0.113.7");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().failure(), c.failure);
    EXPECT_EQ(set.error().code(), c.code);
    std::expected<SetResult, SetError> again =
        client->SetDdnsRecord({"example.com", "www"}, "203.0.113.7");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().failure(), c.again);
  }
}

TEST_F(Api3Test, UnauthorizedDomainPausesItsEntriesOnly) {
  auto denial = [](const char* code) {
    return Json::array(
        {{{"domain", "example.org"}, {"status", {{"Code", code}, {"Message", "denied"}}}}});
  };
  struct Case {
    std::string error;
    Json faults;
    Json extra;
  } cases[] = {
      {"UnauthorizedOperation: the key may not use this domain",
       Json::array(),
       {{"unauthorized_domains", {"example.org"}}}},
      // CAM's usual denial, though it begins as a refused key's code would.
      {"AuthFailure.UnauthorizedOperation: denied", denial("AuthFailure.UnauthorizedOperation"),
       Json::object()},
      {"UnauthorizedOperation.Unauthorized: denied", denial("UnauthorizedOperation.Unauthorized"),
       Json::object()},
      {"OperationDenied.NoPermissionToOperateDomain: denied",
       denial("OperationDenied.NoPermissionToOperateDomain"), Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WriteState({Record(7, "www", "A", "198.51.100.1")}, c.faults, c.extra);
    now_ = Clock::time_point{};
    auto client = Client();
    EXPECT_EQ(Set(*client, "example.org", "www", "203.0.113.7").message(), c.error);
    EXPECT_EQ(TakeRequests().size(), 1u);
    now_ = now_.load() + std::chrono::minutes(4);
    EXPECT_TRUE(Set(*client, "example.org", "www", "203.0.113.7"));
    EXPECT_TRUE(TakeRequests().empty());
    // The other domain goes on meanwhile.
    EXPECT_FALSE(Set(*client, "example.com", "www", "203.0.113.7"));
    EXPECT_EQ(TakeRequests().size(), 2u);
    now_ = now_.load() + std::chrono::minutes(1);
    EXPECT_TRUE(Set(*client, "example.org", "www", "203.0.113.7"));
    EXPECT_EQ(TakeRequests().size(), 1u);
    // Refused again after the pause: it doubles.
    now_ = now_.load() + std::chrono::minutes(9);
    EXPECT_TRUE(Set(*client, "example.org", "www", "203.0.113.8"));
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_FALSE(Set(*client, "example.com", "www", "203.0.113.8"));
    EXPECT_EQ(TakeRequests().size(), 2u);
  }
}

// A clock more than 5 minutes off: no pause, the next call tries again, and
// one line an hour while it lasts.
TEST_F(Api3Test, ExpiredSignatureLogsTheClockLineHourlyAndNeverPauses) {
  WriteState({Record(7, "www", "A", "198.51.100.1")});
  auto client = Client();
  wallSkew_ = -400;
  std::vector<std::size_t> linesAt;
  for (int cycle = 0; cycle < 240; ++cycle) {
    Error error = Set(*client, "example.com", "www", "203.0.113.7");
    ASSERT_EQ(error.message(), "AuthFailure.SignatureExpire: Signature expired");
    ASSERT_EQ(TakeRequests().size(), 1u) << "cycle " << cycle;
    if (lines_.size() > linesAt.size()) linesAt.push_back(cycle);
    now_ = now_.load() + std::chrono::seconds(30);
  }
  EXPECT_EQ(linesAt, (std::vector<std::size_t>{0, 120}));
  EXPECT_EQ(lines_, std::vector<std::string>(2, testing_support::kClockOff));

  // The clock was set: the record is set, and a new spell within the hour
  // is told at once.
  lines_.clear();
  wallSkew_ = 0;
  EXPECT_FALSE(Set(*client, "example.com", "www", "203.0.113.7"));
  wallSkew_ = 400;
  EXPECT_TRUE(Set(*client, "example.com", "www", "203.0.113.8"));
  EXPECT_EQ(lines_, std::vector<std::string>{testing_support::kClockOff});
  EXPECT_EQ(TakeRequests().size(), 3u);
}

}  // namespace
}  // namespace api3_testing
}  // namespace korvu
