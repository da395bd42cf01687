#include "korvu/log.h"

#include <ctime>

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(FormatLogLineTest, DateTimeThenMessage) {
  std::tm t{};
  t.tm_year = 2019 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 8;
  t.tm_min = 30;
  EXPECT_EQ(FormatLogLine(t, "公网IP：203.0.113.7，没有变化\n"),
            "2019/01/05 08:30:00 公网IP：203.0.113.7，没有变化\n");
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(FormatLogLine(t, "no newline"), "2026/12/31 23:59:59 no newline\n");
  EXPECT_EQ(FormatLogLine(t, ""), "2026/12/31 23:59:59 \n");
}

}  // namespace
}  // namespace korvu
