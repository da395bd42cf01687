// A helper for korvu/notify/channel_test.cc: delivers one message through a
// channel in a process of its own. The proxy variables are read once per
// process, so each proxy setting under test needs a fresh process.
//
// Usage: notify_probe TYPE URL
// Prints "DELIVERED" or "ERROR <message>" to standard output.

#include <cstdio>
#include <memory>
#include <string>

#include "korvu/config.h"
#include "korvu/notify/channel.h"
#include "korvu/notify/event.h"
#include "korvu/notify/services.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: notify_probe TYPE URL\n", stderr);
    return 2;
  }
  const korvu::NotifyConfig config{.Section = "notify<1>", .Type = argv[1], .Url = argv[2]};
  if (std::optional<std::string> problem = korvu::NotifyUrlProblem(config.Url)) {
    std::printf("ERROR %s\n", problem->c_str());
    return 0;
  }
  const korvu::Message message{{.kind = korvu::EventKind::kChange,
                                .subject = korvu::Subject::kRecords,
                                .type = korvu::RecordType::kA,
                                .address = "203.0.113.7",
                                .records = {{"www.example.com", "203.0.113.7"}},
                                .time = "2026/12/16 08:30:00"},
                               "nas",
                               0};
  korvu::Error error = korvu::MakeChannel(config)->Deliver(message);
  std::printf("%s\n", error ? ("ERROR " + error.message()).c_str() : "DELIVERED");
  return 0;
}
