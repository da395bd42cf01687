// What one lookup of the interface address costs: the netlink dump of an
// interface's addresses, its parsing and the choice, as a cycle runs it.
//
//   build/dev/bench/interface_bench
//
// As root it runs in a private network namespace of its own, on one end of a
// veth pair holding 4 global addresses (a typical host) or 500 (bounded
// time); otherwise it reads the loopback interface alone.

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "korvu/net/interface_address.h"
#include "tests/support/testing.h"

namespace {

bool inNamespace = false;

void Sh(const std::string& command) {
  testing_support::RunResult r = testing_support::Run({"/bin/sh", "-ec", command});
  if (r.status != 0) std::fprintf(stderr, "%s failed: %s\n", command.c_str(), r.err.c_str());
}

// Adds `count` global addresses to `name`, preferred lifetimes all different.
void AddAddresses(const std::string& name, int count) {
  std::string batch;
  for (int i = 0; i < count; ++i) {
    batch += "address add 2001:db8:" + std::to_string(i / 200) +
             "::" + std::to_string(i % 200 + 1) + "/64 dev " + name + " nodad preferred_lft " +
             std::to_string(3600 + i) + " valid_lft 7200\n";
  }
  testing_support::TempDir dir;
  Sh("ip -batch " + dir.WriteFile("batch", batch));
}

void BM_LookupInterfaceAddress(benchmark::State& state, const std::string& name) {
  for (auto _ : state) {
    auto found = korvu::LookupInterfaceAddress(name, "2001:db8::1");
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
    inNamespace = true;
    Sh("ip link set lo up && ip link add a0 type veth peer name a1 && ip link add b0 type veth "
       "peer name b1 && ip link set a0 up && ip link set a1 up && ip link set b0 up && ip link "
       "set b1 up");
    AddAddresses("a0", 4);
    AddAddresses("b0", 500);
  }
  if (inNamespace) {
    benchmark::RegisterBenchmark("LookupInterfaceAddress/4", BM_LookupInterfaceAddress, "a0");
    benchmark::RegisterBenchmark("LookupInterfaceAddress/500", BM_LookupInterfaceAddress, "b0");
  } else {
    benchmark::RegisterBenchmark("LookupInterfaceAddress/lo", BM_LookupInterfaceAddress, "lo");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
