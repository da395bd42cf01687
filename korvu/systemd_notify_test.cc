#include "korvu/systemd_notify.h"

#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// What NOTIFY_SOCKET may hold, and the socket address korvu sends to.
TEST(NotifySocketPathTest, PathsAndAbstractAddressesOnly) {
  // Built by writing the first byte over, which g++ 12 at -O3 does not
  // misread as an overlapping copy, as it does `"/" + text`.
  auto led = [](char first, std::size_t size) {
    std::string text(size, 'x');
    text[0] = first;
    return text;
  };
  const std::string abstract = std::string(1, '\0').append("/org/freedesktop/systemd1/notify/123");
  struct Case {
    std::string value;
    std::optional<std::string> path;
  } cases[] = {
      {"/run/systemd/notify", "/run/systemd/notify"},
      {"@/org/freedesktop/systemd1/notify/123", abstract},
      {led('/', 107), led('/', 107)},
      {led('/', 108), std::nullopt},  // no room for its final NUL
      {led('@', 108), led('\0', 108)},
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
