// What API 3.0's client tests share: a local HTTPS stand-in of the API
// (tests/standins/api3.py) that checks every signature with the key it
// knows, started for each test, with the provider's state it reads and the
// requests it logs; the test key; records as API 3.0 lists them.

#ifndef KORVU_DNSPOD_API3_TESTING_H_
#define KORVU_DNSPOD_API3_TESTING_H_

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvu/config.h"
#include "korvu/dnspod/api3.h"
#include "korvu/error.h"
#include "korvu/provider.h"
#include "tests/support/testing.h"

namespace korvu {
namespace api3_testing {

using Json = nlohmann::json;
using testing_support::TempDir;

constexpr char kSecretId[] = "AKIDk0rvuTestExample5678";
constexpr char kSecretKey[] = "Zq81Lk0rvuSecretKeyExample2718";
constexpr char kDefaultLine[] = "默认";

Error Set(Provider& client, const std::string& domain, const std::string& prefix,
          const std::string& address, RecordType type = RecordType::kA);

// One record as API 3.0 lists it: ids and TTLs are numbers.
Json Record(std::int64_t id, const std::string& name, const std::string& type,
            const std::string& value, std::int64_t ttl = 600);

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
void ExpectNoCredential(const Error& error);

}  // namespace api3_testing
}  // namespace korvu

#endif  // KORVU_DNSPOD_API3_TESTING_H_
