// tests/standins/notify.py as a child process over HTTPS with a CA of its
// own: the notification services, each checking what the real one checks.

#ifndef TESTS_SUPPORT_NOTIFY_STANDIN_H_
#define TESTS_SUPPORT_NOTIFY_STANDIN_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/testing.h"

namespace testing_support {

class NotifyStandIn {
 public:
  // Keys and secrets every test can use; the state's defaults.
  static constexpr char kWecomKey[] = "wecom-key-0123456789";
  static constexpr char kDingtalkToken[] = "dingtalk-token-0123456789";
  static constexpr char kDingtalkSecret[] = "SEC0123456789abcdef";
  static constexpr char kFeishuToken[] = "feishu-token-0123456789";
  static constexpr char kFeishuSecret[] = "feishu-secret-0123";
  static constexpr char kServerchanKey[] = "SCT0123456789serverchan";
  static constexpr char kBarkKey[] = "bark-device-key-0123456789";

  // Started with the default keys, `extra` merged into the state.
  explicit NotifyStandIn(const nlohmann::json& extra = nlohmann::json::object());
  ~NotifyStandIn();

  // The state is replaced atomically: the default keys, `extra` merged in.
  void SetState(const nlohmann::json& extra);
  // "https://127.0.0.1:<port>" and `path`.
  std::string Url(std::string_view path) const;
  const std::string& caFile() const { return ca_.caFile; }
  // Every request received so far, as the stand-in logged it.
  std::vector<nlohmann::json> Requests() const;

 private:
  TempDir dir_;
  TestCa ca_;
  std::string port_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_NOTIFY_STANDIN_H_
