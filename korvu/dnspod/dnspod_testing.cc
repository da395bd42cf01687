#include "korvu/dnspod/dnspod_testing.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <thread>

namespace korvu {
namespace dnspod_testing {

Error Set(Provider& client, const std::string& domain, const std::string& subDomain,
          const std::string& address) {
  std::expected<SetResult, Error> set =
      client.SetDdnsRecord(DomainConfig{domain, subDomain}, address);
  return set ? Error() : set.error();
}

Json Record(const std::string& id, const std::string& name, const std::string& type,
            const std::string& value, const std::string& line) {
  return Json{
      {"id", id},       {"ttl", "600"},       {"value", value},
      {"enabled", "1"}, {"status", "enable"}, {"updated_on", "2024-04-30 09:00:00"},
      {"name", name},   {"line", line},       {"line_id", line == kDefaultLine ? "0" : "10=1"},
      {"type", type},   {"weight", nullptr},  {"monitor_status", ""},
      {"remark", ""},   {"use_aqb", "no"},    {"mx", "0"}};
}

DomainConfig Entry(const std::string& prefix, RecordType type, const std::string& line, int ttl,
                   bool create) {
  DomainConfig entry{"example.com", prefix, type};
  entry.Line = line;
  entry.Ttl = ttl;
  entry.Create = create;
  return entry;
}

void ExpectNoSecret(const Error& error) {
  EXPECT_EQ(error.message().find(kSecret), std::string::npos) << error.message();
}

void DNSPodTest::SetUp() {
  ca_ = testing_support::MakeTestCa(dir_.path());
  statePath_ = dir_.path() + "/state.json";
  logPath_ = dir_.path() + "/requests.jsonl";
  WriteState({});
  server_ = std::make_unique<testing_support::Subprocess>(std::vector<std::string>{
      testing_support::PythonPath(), testing_support::StandInPath("dnspod.py"), "--host",
      "127.0.0.1", "--port", "0", "--cert", ca_.certFile, "--key", ca_.keyFile, "--state",
      statePath_, "--log", logPath_});
  std::optional<std::string> port = server_->WaitForLine("READY ", std::chrono::seconds(60));
  ASSERT_TRUE(port) << server_->Stderr();
  baseUrl_ = "https://127.0.0.1:" + *port;
}

void DNSPodTest::TearDown() {
  if (!server_) return;
  server_->Kill(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Stderr();
}

void DNSPodTest::WriteState(const std::vector<Json>& records, const Json& faults,
                            const Json& settings) {
  Json example = settings;
  example["records"] = records;
  Json state = {
      {"login_token", kToken},
      {"domains",
       {{"example.com", example},
        {"example.org", {{"records", Json::array({Record("1", "www", "A", "192.0.2.1")})}}},
        {"empty.example", {{"records", Json::array()}}}}},
      {"faults", faults}};
  std::string temp = dir_.WriteFile("state.tmp", state.dump());
  std::filesystem::rename(temp, statePath_);
}

void DNSPodTest::WriteWholeState(const Json& state) {
  std::string temp = dir_.WriteFile("state.tmp", state.dump());
  std::filesystem::rename(temp, statePath_);
}

std::vector<Json> DNSPodTest::TakeRequests() {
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

void DNSPodTest::WaitForRequests(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string log = testing_support::ReadFile(logPath_);
    if (size_t(std::count(log.begin(), log.end(), '\n')) >= seen_ + count) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no request came";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace dnspod_testing
}  // namespace korvu
