// The daemon's log lines as its tests expect them, spelt out here apart from
// the code that writes them.

#ifndef TESTS_SUPPORT_LOG_LINES_H_
#define TESTS_SUPPORT_LOG_LINES_H_

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace testing_support {

// Public IP <address>, domain record <record>, refresh succeeded.
inline std::string Refreshed(const std::string& address, const std::string& record) {
  return "公网IP：" + address + "，域名记录：" + record + "，刷新成功";
}
// Public IP <address>, domain record <record>, refresh failed.
inline std::string RefreshFailed(const std::string& address, const std::string& record) {
  return "公网IP：" + address + "，域名记录：" + record + "，刷新失败";
}
// Public IP <address>, no change.
inline std::string Unchanged(const std::string& address) {
  return "公网IP：" + address + "，没有变化";
}

// Public IP <address>, domain record <record>, created.
inline std::string Created(const std::string& address, const std::string& record) {
  return "公网IP：" + address + "，域名记录：" + record + "，创建成功";
}
// Domain record <record> (<type>, line <line>) does not exist; create = yes
// in its section would have korvu make it.
inline std::string RecordMissing(const std::string& record, const std::string& type = "A",
                                 const std::string& line = "") {
  const std::string kind = line.empty() ? type : type + "，线路：" + line;
  return "域名记录：" + record + "（" + kind +
         "）不存在，在其配置段中设置 create = yes 可由 korvu 创建";
}
// The provider refused the TTL <ttl> of domain record <record> (below the
// least its plan allows); the record keeps its own until korvu restarts.
inline std::string TtlRefused(const std::string& record, int ttl) {
  return "域名记录：" + record + "，TTL " + std::to_string(ttl) +
         " 被 DNSPod 拒绝（低于域名套餐允许的最小值），保留记录原有的 TTL，直到 korvu 重启";
}

// The provider refused to make domain record <record> (A), for <why>; the
// create is tried again.
inline std::string CreateRefused(const std::string& record, const std::string& why,
                                 const std::string& type = "A") {
  return "域名记录：" + record + "（" + type + "）创建被 DNSPod 拒绝：" + why +
         "，之后的周期会再试";
}

// The API 3.0 provider refused a signature as too old: the machine's clock
// is more than 5 minutes off Tencent Cloud's.
inline const std::string kClockOff = "系统时间与腾讯云相差超过5分钟，请校准时间";

// The messages of the lines in `log`, each line checked for its time stamp.
inline std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::string message;
    EXPECT_TRUE(RE2::FullMatch(line, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))", &message)) << line;
    messages.push_back(message);
  }
  return messages;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LOG_LINES_H_
