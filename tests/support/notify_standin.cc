#include "tests/support/notify_standin.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace testing_support {

NotifyStandIn::NotifyStandIn(const nlohmann::json& extra) : ca_(MakeTestCa(dir_.path())) {
  SetState(extra);
  process_ = std::make_unique<Subprocess>(std::vector<std::string>{
      PythonPath(), StandInPath("notify.py"), "--host", "127.0.0.1", "--port", "0", "--cert",
      ca_.certFile, "--key", ca_.keyFile, "--state", dir_.path() + "/state.json", "--log",
      dir_.path() + "/requests.jsonl"});
  // Port 0 lets the system pick a free port, so tests can run side by side; the number it picked
  // is the rest of the READY line.
  std::optional<std::string> port = process_->WaitForLine("READY ", std::chrono::seconds(60));
  if (!port) throw std::runtime_error("notify stand-in did not start: " + process_->Stderr());
  port_ = *port;
}

NotifyStandIn::~NotifyStandIn() { process_->Kill(SIGTERM); }

void NotifyStandIn::SetState(const nlohmann::json& extra) {
  nlohmann::json state = {{"wecom_key", kWecomKey},
                          {"dingtalk_token", kDingtalkToken},
                          {"dingtalk_secret", kDingtalkSecret},
                          {"feishu_token", kFeishuToken},
                          {"feishu_secret", kFeishuSecret},
                          {"serverchan_key", kServerchanKey},
                          {"bark_key", kBarkKey}};
  // Starts from the defaults at each call, so an override lasts only until the next SetState().
  // Null is skipped because update() throws on it.
  if (!extra.is_null()) state.update(extra);
  // Written beside the target and then renamed over it: within one directory that is atomic, so a
  // reader finds the old state or the new one, not half a file.
  const std::string temp = dir_.WriteFile("state.tmp", state.dump());
  std::filesystem::rename(temp, dir_.path() + "/state.json");
}

std::string NotifyStandIn::Url(std::string_view path) const {
  return "https://127.0.0.1:" + port_ + std::string(path);
}

std::vector<nlohmann::json> NotifyStandIn::Requests() const {
  std::vector<nlohmann::json> requests;
  std::istringstream log(ReadFile(dir_.path() + "/requests.jsonl"));
  for (std::string line; std::getline(log, line);) requests.push_back(nlohmann::json::parse(line));
  return requests;
}

}  // namespace testing_support
