// Memory, threads and descriptors of the daemon's update cycles over a long
// run: 1,000 cycles in-process against the local stand-ins of the echo
// service and the provider, each cycle in a thread of its own as the schedule
// runs them, with the address changing every 10 cycles and some faults.
//
// Run: build/<dir>/bench/updater_bench

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "korvu/dnspod/dnspod.h"
#include "korvu/log.h"
#include "korvu/net/echo.h"
#include "korvu/net/http.h"
#include "korvu/updater.h"
#include "tests/support/testing.h"

namespace {

using testing_support::OpenDescriptors;
using testing_support::Subprocess;
using testing_support::TempDir;

void WriteAtomically(const TempDir& dir, const std::string& name, const std::string& content) {
  std::string tmp = dir.WriteFile(name + ".tmp", content);
  std::filesystem::rename(tmp, dir.path() + "/" + name);
}

void BM_ThousandCycles(benchmark::State& state) {
  TempDir dir;
  testing_support::TestCa ca = testing_support::MakeTestCa(dir.path());
  nlohmann::json record = {
      {"id", "101"},        {"ttl", "600"},     {"value", "192.0.2.1"}, {"enabled", "1"},
      {"status", "enable"}, {"updated_on", ""}, {"name", "www"},        {"line", "默认"},
      {"line_id", "0"},     {"type", "A"},      {"monitor_status", ""}, {"remark", ""},
      {"use_aqb", "no"},    {"mx", "0"}};
  nlohmann::json home = record;
  home["id"] = "102";
  home["name"] = "home";
  // "nas" has no record: its entry fails in every cycle and is tried again
  // each time; "home" fails now and then at the provider.
  nlohmann::json providerState = {
      {"login_token", "1,t"},
      {"domains", {{"example.com", {{"records", {record, home}}}}}},
      {"faults",
       {{{"path", "/Record.Ddns"}, {"sub_domain", "home"}, {"status", {{"code", "-15"}}}}}}};
  WriteAtomically(dir, "dnspod.json", providerState.dump());
  WriteAtomically(dir, "echo.txt", "192.0.2.1\n");

  std::string py = testing_support::PythonPath();
  Subprocess provider({py, testing_support::StandInPath("dnspod.py"), "--host", "127.0.0.1",
                       "--port", "0", "--cert", ca.certFile, "--key", ca.keyFile, "--state",
                       dir.path() + "/dnspod.json", "--log", "/dev/null"});
  Subprocess echo({py, testing_support::StandInPath("httpd.py"), "--host", "127.0.0.1", "--port",
                   "0", "--cert", ca.certFile, "--key", ca.keyFile, "--echo-file",
                   dir.path() + "/echo.txt"});
  auto providerPort = provider.WaitForLine("READY ", std::chrono::seconds(20));
  auto echoPort = echo.WaitForLine("READY ", std::chrono::seconds(20));
  if (!providerPort || !echoPort) {
    state.SkipWithError("stand-ins did not start");
    return;
  }

  korvu::HttpSettings http{ca.caFile};
  std::string echoUrl = "https://127.0.0.1:" + *echoPort + "/";
  korvu::Config config{"1,t",
                       {{"example.com", "www"}, {"example.com", "home"}, {"example.com", "nas"}}};
  config.Token = "t";
  int devNull = open("/dev/null", O_WRONLY);
  korvu::Logger logger(devNull);
  korvu::DNSPod client(config.LoginToken, config.Token, "https://127.0.0.1:" + *providerPort, http);
  korvu::Updater updater(
      config, [&] { return korvu::GetPublicNetworkIp(echoUrl, http); },
      [&](const korvu::DomainConfig& entry, const std::string& a,
          const korvu::SetRequest& request) { return client.SetDdnsRecord(entry, a, request); },
      logger);

  long threadsBefore = testing_support::ProcStatusField("Threads");
  long rssAfter10 = 0, rssAfter100 = 0, maxThreads = 0, maxFds = 0, fdsAfter10 = 0;
  for (auto _ : state) {
    for (int cycle = 1; cycle <= 1000; ++cycle) {
      if (cycle % 10 == 1) {
        int n = cycle / 10;
        std::string body = cycle % 70 == 31 ? "<html>busy</html>"  // no address this time
                                            : "198.51." + std::to_string(n / 256) + "." +
                                                  std::to_string(n % 256) + "\n";
        WriteAtomically(dir, "echo.txt", body);
        // The provider refuses "home" for every other address.
        providerState["faults"][0]["path"] = n % 2 ? "/Record.Ddns" : "/nowhere";
        WriteAtomically(dir, "dnspod.json", providerState.dump());
      }
      std::thread([&] { updater.UpdateDdnsRecords(); }).join();
      maxThreads = std::max(maxThreads, testing_support::ProcStatusField("Threads"));
      maxFds = std::max(maxFds, OpenDescriptors());
      if (cycle == 10) {
        rssAfter10 = testing_support::ProcStatusField("RssAnon");
        fdsAfter10 = OpenDescriptors();
      }
      if (cycle == 100) rssAfter100 = testing_support::ProcStatusField("RssAnon");
    }
  }
  state.counters["RssAnon_KiB_after_10"] = rssAfter10;
  state.counters["RssAnon_KiB_after_100"] = rssAfter100;
  state.counters["RssAnon_KiB_after_1000"] = testing_support::ProcStatusField("RssAnon");
  state.counters["threads_before"] = threadsBefore;
  state.counters["threads_after_cycle_max"] = maxThreads;
  state.counters["fds_after_10"] = fdsAfter10;
  state.counters["fds_after_cycle_max"] = maxFds;
  close(devNull);
}
BENCHMARK(BM_ThousandCycles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
