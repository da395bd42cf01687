// The DNSPod client's cost: decoding a full Record.List reply (3,000 records,
// the most the provider sends in one reply), and a whole SetDdnsRecord against
// a local HTTPS stand-in of the provider, next to the bare HTTP exchange that
// it is built on.
//
//   build/<dir>/bench/dnspod_bench
//
// BM_SetDdnsRecordUnchanged / BM_BareListExchange and BM_SetDdnsRecordUpdated /
// BM_BareListAndDdnsExchanges are the client's cost over HTTP alone.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "korvu/dnspod/dnspod.h"
#include "korvu/net/http.h"
#include "tests/support/testing.h"

namespace {

using Json = nlohmann::json;

constexpr int kRecords = 3000;
constexpr char kToken[] = "520,4b1f0e2d9c3a7f86";
constexpr char kSecret[] = "4b1f0e2d9c3a7f86";

Json Records() {
  Json records = Json::array();
  for (int i = 0; i < kRecords; ++i) {
    records.push_back({{"id", std::to_string(16894439 + i)},
                       {"ttl", "600"},
                       {"value", "198.51.100." + std::to_string(i % 250)},
                       {"enabled", "1"},
                       {"status", "enable"},
                       {"updated_on", "2024-04-30 09:00:00"},
                       {"name", i == kRecords - 1 ? "www" : "host" + std::to_string(i)},
                       {"line", "默认"},
                       {"line_id", "0"},
                       {"type", i % 5 == 0 ? "CNAME" : "A"},
                       {"weight", nullptr},
                       {"monitor_status", ""},
                       {"remark", ""},
                       {"use_aqb", "no"},
                       {"mx", "0"}});
  }
  return records;
}

// A reply as the provider sends it, compact (the most tokens per byte).
const std::string& ListReply() {
  static const std::string body = Json{
      {"status",
       {{"code", "1"},
        {"message", "Action completed successful"},
        {"created_at", "2024-05-01 10:00:00"}}},
      {"domain", {{"id", "1001"}, {"name", "example.com"}, {"ttl", 600}}},
      {"info", {{"sub_domains", "3000"}, {"record_total", "3000"}}},
      {"records", Records()}}.dump();
  return body;
}

void BM_DecodeRecordList(benchmark::State& state) {
  const std::string& body = ListReply();
  for (auto _ : state) {
    std::expected<korvu::RecordList, korvu::Error> list = korvu::DecodeRecordList(body);
    if (!list || list->Records.size() != kRecords) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["reply_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeRecordList)->Unit(benchmark::kMillisecond);

// For comparison: the same reply through nlohmann's document parser, copying
// out the same fields (what a DOM-based decoder would do at the least).
void BM_DomParseRecordList(benchmark::State& state) {
  const std::string& body = ListReply();
  for (auto _ : state) {
    Json doc = Json::parse(body);
    korvu::RecordList list;
    list.Status.Code = doc["status"]["code"].get<std::string>();
    for (const Json& r : doc["records"]) {
      korvu::RecordInfo info;
      info.Id = r["id"].get<std::string>();
      info.Ttl = r["ttl"].get<std::string>();
      info.Value = r["value"].get<std::string>();
      info.Enabled = r["enabled"].get<std::string>();
      info.Status = r["status"].get<std::string>();
      info.UpdatedOn = r["updated_on"].get<std::string>();
      info.Name = r["name"].get<std::string>();
      info.Line = r["line"].get<std::string>();
      info.LineId = r["line_id"].get<std::string>();
      info.Type = r["type"].get<std::string>();
      info.MonitorStatus = r["monitor_status"].get<std::string>();
      info.Remark = r["remark"].get<std::string>();
      info.UseAqb = r["use_aqb"].get<std::string>();
      info.Mx = r["mx"].get<std::string>();
      list.Records.push_back(std::move(info));
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DomParseRecordList)->Unit(benchmark::kMillisecond);

// The provider stand-in over HTTPS on loopback, with 3,000 records for
// example.com, started once for all the network benchmarks.
struct Provider {
  Provider() {
    ca = testing_support::MakeTestCa(dir.path());
    statePath = dir.path() + "/state.json";
    WriteState();
    server = std::make_unique<testing_support::Subprocess>(std::vector<std::string>{
        testing_support::PythonPath(), testing_support::StandInPath("dnspod.py"), "--host",
        "127.0.0.1", "--port", "0", "--cert", ca.certFile, "--key", ca.keyFile, "--state",
        statePath, "--log", "/dev/null"});
    std::optional<std::string> port = server->WaitForLine("READY ", std::chrono::seconds(60));
    if (!port) throw std::runtime_error("the stand-in did not start: " + server->Stderr());
    baseUrl = "https://127.0.0.1:" + *port;
  }
  // Record.List answers the prepared reply verbatim, so that the stand-in
  // spends its time sending bytes rather than handling records in Python;
  // Record.Ddns works on the one record it needs, the last of the list.
  void WriteState() {
    Json state = {{"login_token", kToken},
                  {"domains", {{"example.com", {{"records", {Records().back()}}}}}},
                  {"faults", {{{"path", "/Record.List"}, {"raw", ListReply()}}}}};
    std::filesystem::rename(dir.WriteFile("state.tmp", state.dump()), statePath);
  }
  static Provider& Get() {
    static Provider provider;
    return provider;
  }

  testing_support::TempDir dir;
  testing_support::TestCa ca;
  std::string statePath, baseUrl;
  std::unique_ptr<testing_support::Subprocess> server;
};

// The bare exchange: the same Record.List request, the body unread.
void BM_BareListExchange(benchmark::State& state) {
  Provider& provider = Provider::Get();
  korvu::Form form = {{"login_token", {kToken}}, {"format", {"json"}}, {"domain", {"example.com"}}};
  korvu::HttpSettings http{provider.ca.caFile};
  for (auto _ : state) {
    korvu::HttpReply reply = korvu::PostFormRequest(provider.baseUrl + "/Record.List", form, http);
    if (reply.error || reply.body != ListReply()) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BareListExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The bare exchanges of a call that updates: the same listing and the same
// Record.Ddns request (the address alternates, so the stand-in does the same
// work as for BM_SetDdnsRecordUpdated).
void BM_BareListAndDdnsExchanges(benchmark::State& state) {
  Provider& provider = Provider::Get();
  korvu::Form list = {{"login_token", {kToken}}, {"format", {"json"}}, {"domain", {"example.com"}}};
  korvu::Form ddns = list;
  ddns["record_id"] = {std::to_string(16894439 + kRecords - 1)};
  ddns["sub_domain"] = {"www"};
  ddns["record_line"] = {"默认"};
  korvu::HttpSettings http{provider.ca.caFile};
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    ddns["value"] = {odd ? "203.0.113.7" : "203.0.113.8"};
    korvu::HttpReply listed = korvu::PostFormRequest(provider.baseUrl + "/Record.List", list, http);
    korvu::HttpReply updated =
        korvu::PostFormRequest(provider.baseUrl + "/Record.Ddns", ddns, http);
    if (listed.error || updated.error || updated.body.find(R"("code": "1")") == std::string::npos) {
      state.SkipWithError("exchange failed");
    }
  }
  provider.WriteState();
}
BENCHMARK(BM_BareListAndDdnsExchanges)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The whole call when the record (the last of the 3,000) already holds the
// address: one exchange, decoding, caching and the search.
void BM_SetDdnsRecordUnchanged(benchmark::State& state) {
  Provider& provider = Provider::Get();
  korvu::DNSPod client(kToken, kSecret, provider.baseUrl, korvu::HttpSettings{provider.ca.caFile});
  std::string address = "198.51.100." + std::to_string((kRecords - 1) % 250);
  for (auto _ : state) {
    auto set = client.SetDdnsRecord(korvu::DomainConfig{"example.com", "www"}, address);
    if (!set) state.SkipWithError(set.error().message().c_str());
  }
}
BENCHMARK(BM_SetDdnsRecordUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The whole call with an update each time (the address alternates): the
// listing plus a Record.Ddns exchange, whose stand-in side rewrites its state.
void BM_SetDdnsRecordUpdated(benchmark::State& state) {
  Provider& provider = Provider::Get();
  korvu::DNSPod client(kToken, kSecret, provider.baseUrl, korvu::HttpSettings{provider.ca.caFile});
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    auto set = client.SetDdnsRecord(korvu::DomainConfig{"example.com", "www"},
                                    odd ? "203.0.113.7" : "203.0.113.8");
    if (!set) state.SkipWithError(set.error().message().c_str());
  }
  provider.WriteState();
}
BENCHMARK(BM_SetDdnsRecordUpdated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A refused listing whose message is the secret repeated (ARG MiB of it):
// masking it in the error (one run, so "***") is one pass over the message,
// so time grows in step with its size.
void BM_GetRecordListMaskedMessage(benchmark::State& state) {
  Provider& provider = Provider::Get();
  std::string message;
  while (message.size() < static_cast<std::size_t>(state.range(0)) << 20)
    message += "4b1f0e2d9c3a7f86";
  const std::string body = Json{{"status", {{"code", "-15"}, {"message", message}}}}.dump();
  Json fault = {{"path", "/Record.List"}, {"raw", body}};
  Json stateFile = {{"login_token", kToken}, {"faults", {fault}}};
  std::filesystem::rename(provider.dir.WriteFile("state.tmp", stateFile.dump()),
                          provider.statePath);
  korvu::DNSPod client(kToken, kSecret, provider.baseUrl, korvu::HttpSettings{provider.ca.caFile});
  for (auto _ : state) {
    korvu::Error error = client.GetRecordList("example.com");
    if (!error || error.message() != "***") {
      state.SkipWithError("the message was not masked");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  provider.WriteState();
}
BENCHMARK(BM_GetRecordListMaskedMessage)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
