// A helper for korvu/net/route_test.cc: runs korvu's HTTP calls in a process of its own.
// The proxy variables are read once per process, so each proxy setting under
// test needs a fresh process.
//
// Usage: http_probe CA_FILE STEP...
//   get:URL           GetPublicNetworkIp(URL); prints "ADDRESS <text>" or
//                     "ERROR <message>"
//   get6:URL          the same for an IPv6 address
//   post:URL          PostFormRequest(URL, {"a": "1"}); prints "BODY <body>"
//                     or "ERROR <message>"
//   setenv:NAME=TEXT  sets an environment variable for the steps after it
//   limit:MS          sets the calls' time limit for the steps after it
//   took              prints "TOOK <ms>": how long the step before it took
// Each step prints one line to standard output. CA_FILE may be empty (the
// system's trusted roots).

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "korvu/net/echo.h"
#include "korvu/net/http.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: http_probe CA_FILE STEP...\n", stderr);
    return 2;
  }
  korvu::HttpSettings settings{.caFile = argv[1]};
  std::chrono::steady_clock::duration took{};
  for (int i = 2; i < argc; ++i) {
    std::string_view step = argv[i];
    std::string line;
    const auto start = std::chrono::steady_clock::now();
    if (step.starts_with("get:") || step.starts_with("get6:")) {
      const bool ipv6 = step.starts_with("get6:");
      auto address = korvu::GetPublicNetworkIp(
          std::string(step.substr(step.find(':') + 1)), settings,
          ipv6 ? korvu::AddressFamily::kIpv6 : korvu::AddressFamily::kIpv4);
      line = address ? "ADDRESS " + *address : "ERROR " + address.error().message();
    } else if (step.starts_with("post:")) {
      korvu::HttpReply reply =
          korvu::PostFormRequest(std::string(step.substr(5)), {{"a", {"1"}}}, settings);
      line = reply.error ? "ERROR " + reply.error.message() : "BODY " + reply.body;
    } else if (step.starts_with("setenv:")) {
      std::string assignment(step.substr(7));
      std::size_t equals = assignment.find('=');
      setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
      line = "SET";
    } else if (step.starts_with("limit:")) {
      settings.callLimit = std::chrono::milliseconds(std::stol(std::string(step.substr(6))));
      line = "SET";
    } else if (step == "took") {
      line = "TOOK " + std::to_string(std::chrono::ceil<std::chrono::milliseconds>(took).count());
    } else {
      std::fprintf(stderr, "unknown step: %s\n", argv[i]);
      return 2;
    }
    took = std::chrono::steady_clock::now() - start;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}
