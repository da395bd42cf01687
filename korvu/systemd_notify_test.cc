#include "korvu/systemd_notify.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// What NOTIFY_SOCKET may hold, and the socket address korvu sends to.
TEST(NotifySocketPathTest, PathsAndAbstractAddressesOnly) {
  const std::string longest(107, 'x');
  const std::string nul(1, '\0');
  struct Case {
    std::string value;
    std::optional<std::string> path;
  } cases[] = {
      {"/run/systemd/notify", "/run/systemd/notify"},
      {"@/org/freedesktop/systemd1/notify/123", nul + "/org/freedesktop/systemd1/notify/123"},
      {"/" + longest.substr(1), "/" + longest.substr(1)},
      {"/" + longest, std::nullopt},  // no room for its final NUL
      {"@" + longest, nul + longest},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"@", std::nullopt},
      {"run/notify", std::nullopt},
      {"vsock:2:1234", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(NotifySocketPath(c.value), c.path);
  }
}

}  // namespace
}  // namespace korvu
