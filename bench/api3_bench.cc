// The API 3.0 client's own costs: signing one request (TC3-HMAC-SHA256: two
// SHA-256 hashes and five HMACs), and the idle memory of the real daemon
// with an API key beside that with a token, in one run.
//
//   build/<dir>/bench/api3_bench
//
// BM_DaemonIdleRssAnon starts the korvu executable in the sandbox of the end
// to end tests (tests/sandbox.sh, root only), lets it set two records, waits
// for the second cycle and reads its RssAnon: argument 0 with a token, 1 with
// an API key.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "korvu/build_config.h"
#include "korvu/dnspod/tc3_signature.h"
#include "tests/support/testing.h"

namespace {

using Json = nlohmann::json;

void BM_SignTc3(benchmark::State& state) {
  const std::string body =
      R"({"Domain":"example.com","SubDomain":"www","RecordId":16894439,"RecordLine":"默认",)"
      R"("RecordLineId":"0","Value":"203.0.113.7","Ttl":600})";
  const std::string key = "Zq81Lk0rvuSecretKeyExample2718";
  std::int64_t timestamp = 1551113065;
  for (auto _ : state) {
    auto signature = korvu::SignTc3({.secretId = "AKIDk0rvuTestExample5678",
                                     .secretKey = key,
                                     .service = "dnspod",
                                     .host = "dnspod.tencentcloudapi.com",
                                     .contentType = "application/json; charset=utf-8",
                                     .action = "ModifyDynamicDNS",
                                     .body = body,
                                     .timestamp = timestamp++});
    if (!signature) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_SignTc3)->Unit(benchmark::kMicrosecond);

std::string HostOf(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find_first_of(":/", start) - start);
}

long ProcessRssAnon(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

void BM_DaemonIdleRssAnon(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for the sandbox");
    return;
  }
  const bool api3 = state.range(0) == 1;
  long rss = -1;
  for (auto _ : state) {
    testing_support::TempDir work;
    testing_support::MakeTestCa(work.path(), {HostOf(korvu::kApiBaseUrl), HostOf(korvu::kIpEchoUrl),
                                              HostOf(korvu::kApi3BaseUrl)});
    Json token = {{"login_token", "1,t"},
                  {"domains", {{"example.com", {{"records", Json::array()}}}}}};
    Json key = {{"secret_id", "AKIDx"}, {"secret_key", "k"}, {"domains", Json::object()}};
    Json tokenRecords = Json::array(), keyRecords = Json::array();
    for (const char* name : {"www", "home"}) {
      tokenRecords.push_back({{"id", std::string("1") + name},
                              {"ttl", "600"},
                              {"value", "198.51.100.1"},
                              {"name", name},
                              {"line", "默认"},
                              {"line_id", "0"},
                              {"type", "A"}});
      keyRecords.push_back({{"RecordId", std::string(name) == "www" ? 1 : 2},
                            {"TTL", 600},
                            {"Value", "198.51.100.1"},
                            {"Name", name},
                            {"Line", "默认"},
                            {"LineId", "0"},
                            {"Type", "A"}});
    }
    token["domains"]["example.com"]["records"] = tokenRecords;
    key["domains"]["example.com"] = {{"records", keyRecords}};
    work.WriteFile("dnspod.json", token.dump());
    work.WriteFile("api3.json", key.dump());
    work.WriteFile("echo.txt", "203.0.113.7\n");
    const std::string entries =
        "[domain<1>]\ndomain = example.com\nprefix = www\n"
        "[domain<2>]\ndomain = example.com\nprefix = home\n";
    work.WriteFile("korvu.ini",
                   std::string("[common]\n") +
                       (api3 ? "secret_id = AKIDx\nsecret_key = k\n" : "id = 1\ntoken = t\n") +
                       entries);
    testing_support::Subprocess::Options options;
    options.env = {{"SANDBOX_PYTHON", testing_support::PythonPath()},
                   {"SANDBOX_API_HOST", HostOf(korvu::kApiBaseUrl)},
                   {"SANDBOX_ECHO_HOST", HostOf(korvu::kIpEchoUrl)},
                   {"SANDBOX_API3_HOST", HostOf(korvu::kApi3BaseUrl)}};
    testing_support::Subprocess korvu(
        {"/bin/bash", testing_support::SourceDir() + "/tests/sandbox.sh",
         testing_support::KorvuPath(), work.path(), "-c", work.path() + "/korvu.ini"},
        options);
    // Two records set, then the no-change line of the second cycle; then idle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (korvu.Stderr().find("没有变化") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss = ProcessRssAnon(korvu.pid());
    if (korvu.Stderr().find("没有变化") == std::string::npos || rss < 0) {
      state.SkipWithError(("the daemon did not reach its second cycle: " + korvu.Stderr()).c_str());
    }
  }
  state.counters["RssAnon_KiB"] = static_cast<double>(rss);
}
BENCHMARK(BM_DaemonIdleRssAnon)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
