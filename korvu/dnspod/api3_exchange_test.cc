#include "korvu/dnspod/api3.h"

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

#include "korvu/updater.h"
#include "tests/support/log_lines.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using Json = nlohmann::json;
using testing_support::TempDir;

constexpr char kSecretId[] = "AKIDk0rvuTestExample5678";
constexpr char kSecretKey[] = "Zq81Lk0rvuSecretKeyExample2718";
constexpr char kDefaultLine[] = "默认";

Error Set(Provider& client, const std::string& domain, const std::string& prefix,
          const std::string& address, RecordType type = RecordType::kA) {
  std::expected<SetResult, Error> set =
      client.SetDdnsRecord(DomainConfig{domain, prefix, type}, address);
  return set ? Error() : set.error();
}

// One record as API 3.0 lists it: ids and TTLs are numbers.
Json Record(std::int64_t id, const std::string& name, const std::string& type,
            const std::string& value, std::int64_t ttl = 600) {
  return Json{{"RecordId", id},
              {"Value", value},
              {"Status", "ENABLE"},
              {"UpdatedOn", "2024-04-30 09:00:00"},
              {"Name", name},
              {"Line", kDefaultLine},
              {"LineId", "0"},
              {"Type", type},
              {"Weight", nullptr},
              {"MonitorStatus", ""},
              {"Remark", ""},
              {"TTL", ttl},
              {"MX", 0},
              {"DefaultNS", false}};
}

// The client against a local HTTPS stand-in of API 3.0 that checks every
// signature with the key it knows.
class Api3Test : public testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    ca_ = testing_support::MakeTestCa(dir_.path());
    statePath_ = dir_.path() + "/state.json";
    logPath_ = dir_.path() + "/requests.jsonl";
    WriteState({});
    server_ = std::make_unique<testing_support::Subprocess>(std::vector<std::string>{
        testing_support::PythonPath(), testing_support::StandInPath("api3.py"), "--host",
        "127.0.0.1", "--port", "0", "--cert", ca_.certFile, "--key", ca_.keyFile, "--state",
        statePath_, "--log", logPath_});
    std::optional<std::string> port = server_->WaitForLine("READY ", std::chrono::seconds(60));
    ASSERT_TRUE(port) << server_->Stderr();
    port_ = *port;
    baseUrl_ = "https://127.0.0.1:" + port_;
  }

  void TearDown() override {
    if (!server_) return;
    server_->Kill(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Stderr();
  }

  // example.com holds `records` (and `settings`: min_ttl, hide_new_for,
  // max_same); example.org one A record "www".
  void WriteState(const std::vector<Json>& records, const Json& faults = Json::array(),
                  const Json& extra = Json::object(), const Json& settings = Json::object()) {
    Json example = settings;
    example["records"] = records;
    Json state = {
        {"secret_id", kSecretId},
        {"secret_key", kSecretKey},
        {"domains",
         {{"example.com", example},
          {"example.org", {{"records", Json::array({Record(1, "www", "A", "192.0.2.1")})}}}}},
        {"faults", faults}};
    state.update(extra);
    std::string temp = dir_.WriteFile("state.tmp", state.dump());
    std::filesystem::rename(temp, statePath_);
  }
  Json ReadState() const { return Json::parse(testing_support::ReadFile(statePath_)); }

  std::vector<Json> TakeRequests() {
    std::vector<Json> requests;
    std::string log = testing_support::ReadFile(logPath_);
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      requests.push_back(Json::parse(log.substr(start, end - start)));
    }
    requests.erase(requests.begin(), requests.begin() + seen_);
    seen_ += requests.size();
    return requests;
  }

  // A client whose pauses run on now_ and whose requests carry the real
  // time plus wallSkew_ seconds; its log lines go to lines_.
  std::unique_ptr<DNSPodApi3> Client(const std::string& key = kSecretKey, HttpSettings http = {}) {
    if (http.caFile.empty()) http.caFile = ca_.caFile;
    return std::make_unique<DNSPodApi3>(
        kSecretId, key, [this](std::string_view line) { lines_.emplace_back(line); }, baseUrl_,
        http, [this] { return now_.load(); },
        [this] { return DNSPodApi3::UnixNow() + wallSkew_.load(); });
  }

  TempDir dir_;
  testing_support::TestCa ca_;
  std::string statePath_, logPath_, port_, baseUrl_;
  std::unique_ptr<testing_support::Subprocess> server_;
  size_t seen_ = 0;
  std::atomic<Clock::time_point> now_{Clock::time_point{}};
  std::atomic<std::int64_t> wallSkew_{0};
  std::vector<std::string> lines_;
};

// Neither the key nor its id may show in an error text.
void ExpectNoCredential(const Error& error) {
  EXPECT_EQ(error.message().find(kSecretKey), std::string::npos) << error.message();
  EXPECT_EQ(error.message().find(kSecretId), std::string::npos) << error.message();
}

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

// Every code of the provider's published list that korvu tells apart, and
// some that it does not.
TEST(ClassifyApi3ErrorTest, PublishedCodes) {
  using K = Api3ErrorKind;
  const std::pair<const char*, K> cases[] = {
      {"", K::kNoCode},
      {"AuthFailure.SignatureExpire", K::kClockOff},
      {"AuthFailure", K::kLoginRefused},
      {"AuthFailure.InvalidAuthorization", K::kLoginRefused},
      {"AuthFailure.InvalidSecretId", K::kLoginRefused},
      {"AuthFailure.MFAFailure", K::kLoginRefused},
      {"AuthFailure.SecretIdNotFound", K::kLoginRefused},
      {"AuthFailure.SignatureFailure", K::kLoginRefused},
      {"AuthFailure.TokenFailure", K::kLoginRefused},
      {"FailedOperation.LoginFailed", K::kLoginRefused},
      {"FailedOperation.LoginAreaNotAllowed", K::kLoginRefused},
      {"InvalidParameter.AccountIsBanned", K::kLoginRefused},
      {"FailedOperation.AccountIsBanned", K::kLoginRefused},
      {"IpInBlacklist", K::kLoginRefused},
      {"IpNotInWhitelist", K::kLoginRefused},
      {"LimitExceeded.FailedLoginLimitExceeded", K::kLoginsBanned},
      {"RequestLimitExceeded", K::kOverRate},
      {"RequestLimitExceeded.GlobalRegionUinLimitExceeded", K::kOverRate},
      {"RequestLimitExceeded.IPLimitExceeded", K::kOverRate},
      {"RequestLimitExceeded.UinLimitExceeded", K::kOverRate},
      {"RequestLimitExceeded.RequestLimitExceeded", K::kOverRate},
      {"AuthFailure.UnauthorizedOperation", K::kDomainDenied},
      {"UnauthorizedOperation", K::kDomainDenied},
      {"UnauthorizedOperation.Unauthorized", K::kDomainDenied},
      {"OperationDenied.AccessDenied", K::kDomainDenied},
      {"OperationDenied.DomainOwnerAllowedOnly", K::kDomainDenied},
      {"OperationDenied.NoPermissionToOperateDomain", K::kDomainDenied},
      {"ResourceNotFound.NoDataOfRecord", K::kRecordNotFound},
      {"LimitExceeded", K::kOther},
      {"LimitExceeded.RecordTtlLimit", K::kOther},
      {"LimitExceeded.SubdomainLevelLimit", K::kOther},
      {"LimitExceeded.AAAACountLimit", K::kOther},
      {"ResourceNotFound.NoDataOfDomain", K::kOther},
      {"InvalidParameter.RecordValueInvalid", K::kOther},
      {"InternalError", K::kOther},
      {"FailedOperation", K::kOther},
      {"FailedOperation.DomainIsLocked", K::kOther},
      // Compared byte for byte: another case, a blank or a part is another
      // code.
      {"authfailure.signaturefailure", K::kOther},
      {" AuthFailure.SignatureFailure", K::kOther},
      {"IpInBlacklistX", K::kOther},
      {"AccountIsBanned", K::kOther},
      {"AuthFailureX", K::kOther},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(ClassifyApi3Error(code), kind) << "\"" << code << "\"";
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

// ---------------------------------------------------------------------------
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
}  // namespace korvu
