// The per-call cost of korvu's HTTP layer next to a bare libcurl easy handle
// reused in a loop, both on a kept-alive HTTPS connection to the local
// stand-in, and the resident memory after many calls.
//
//   build/http/bench/http_bench
//
// The stand-in (Python) answers each request in a few hundred microseconds;
// the difference between the two figures is what korvu adds per call.

#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "korvu/net/echo.h"
#include "korvu/net/http.h"
#include "tests/support/testing.h"

namespace {

// One HTTPS stand-in for the whole run.
struct Server {
  testing_support::TempDir dir;
  testing_support::TestCa ca = testing_support::MakeTestCa(dir.path());
  testing_support::Subprocess process{{testing_support::PythonPath(),
                                       testing_support::StandInPath("httpd.py"), "--cert",
                                       ca.certFile, "--key", ca.keyFile}};
  std::string base =
      "https://127.0.0.1:" + process.WaitForLine("READY ", std::chrono::seconds(60)).value_or("0");
  korvu::HttpSettings settings{.caFile = ca.caFile};
};

// Destroyed at exit, which stops the stand-in and removes its directory.
Server& TheServer() {
  static Server server;
  return server;
}

// RssAnon from /proc/self/status, in KiB.
double RssAnonKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stod(line.substr(8));
  }
  return -1;
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The floor: one easy handle set up once and performed again and again.
void BM_BareLibcurlPost(benchmark::State& state) {
  Server& server = TheServer();
  std::string url = server.base + "/respond?body=ok";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  CURL* h = handle.get();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, server.ca.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT, korvu::kUserAgent);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "a=1&b=x+y");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK || body != "ok") {
      state.SkipWithError("bare libcurl request failed");
      break;
    }
  }
}
BENCHMARK(BM_BareLibcurlPost)->UseRealTime();

void BM_PostFormRequest(benchmark::State& state) {
  Server& server = TheServer();
  std::string url = server.base + "/respond?body=ok";
  korvu::Form form = {{"b", {"x y"}}, {"a", {"1"}}};
  for (auto _ : state) {
    korvu::HttpReply reply = korvu::PostFormRequest(url, form, server.settings);
    if (reply.error || reply.body != "ok") {
      state.SkipWithError(("PostFormRequest failed: " + reply.error.message()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_PostFormRequest)->UseRealTime();

void BM_GetPublicNetworkIp(benchmark::State& state) {
  Server& server = TheServer();
  std::string url = server.base + "/respond?body=203.0.113.7%0A";
  for (auto _ : state) {
    auto address = korvu::GetPublicNetworkIp(url, server.settings);
    if (!address) {
      state.SkipWithError(("GetPublicNetworkIp failed: " + address.error().message()).c_str());
      break;
    }
    benchmark::DoNotOptimize(*address);
  }
}
BENCHMARK(BM_GetPublicNetworkIp)->UseRealTime();

// Resident memory must not grow with the number of calls: RssAnon after 100
// calls and after 10,000 (each an echo lookup and a form POST).
void BM_ResidentMemoryOverCalls(benchmark::State& state) {
  Server& server = TheServer();
  std::string postUrl = server.base + "/respond?body=ok";
  std::string echoUrl = server.base + "/respond?body=203.0.113.7";
  korvu::Form form = {{"login_token", {"1,token"}}, {"format", {"json"}}};
  for (auto _ : state) {
    double after100 = 0;
    for (int i = 1; i <= 10000; ++i) {
      bool ok = i % 2 ? static_cast<bool>(korvu::GetPublicNetworkIp(echoUrl, server.settings))
                      : !korvu::PostFormRequest(postUrl, form, server.settings).error;
      if (!ok) {
        state.SkipWithError("call failed");
        return;
      }
      if (i == 100) after100 = RssAnonKib();
    }
    state.counters["RssAnon_KiB_after_100"] = after100;
    state.counters["RssAnon_KiB_after_10000"] = RssAnonKib();
  }
}
BENCHMARK(BM_ResidentMemoryOverCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
