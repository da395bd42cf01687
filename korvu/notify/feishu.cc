// A Feishu (飞书) group bot, signed when its signing (签名校验) is on.

#include <nlohmann/json.hpp>

#include "korvu/notify/presets.h"

namespace korvu {
namespace {

class FeishuChannel : public Channel {
 public:
  FeishuChannel(const NotifyConfig& config, const ChannelSeams& seams, const TextLimit& limit)
      : url_(config.Url),
        secret_(config.Secret),
        http_(seams.http),
        now_(seams.unixMillis),
        limit_(limit) {}

  Error Deliver(const Message& message) override {
    // Signed at each try: the service refuses an old timestamp.
    HttpReply reply = channel_detail::Post(
        url_, FeishuBody(CapText(TextOf(message), limit_), secret_, now_() / 1000),
        "application/json", secret_, http_);
    return channel_detail::CheckReply(reply, "code", 0);
  }

 private:
  const std::string url_;  // holds the bot's token
  const std::string secret_;
  const HttpSettings http_;
  const std::function<std::int64_t()> now_;
  const TextLimit limit_;
};

}  // namespace

std::string FeishuSign(const std::string& secret, std::int64_t unixSeconds) {
  // The secret is in the key, and the message is empty: so the service
  // documents it.
  return channel_detail::HmacSha256Base64(std::to_string(unixSeconds) + "\n" + secret, "");
}

std::string FeishuBody(const MessageText& text, const std::string& secret,
                       std::int64_t unixSeconds) {
  nlohmann::ordered_json body;
  if (!secret.empty()) {
    body["timestamp"] = std::to_string(unixSeconds);
    body["sign"] = FeishuSign(secret, unixSeconds);
  }
  body["msg_type"] = "text";
  body["content"] = {{"text", text.Whole()}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::unique_ptr<Channel> MakeFeishuChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                           const TextLimit& limit) {
  return std::make_unique<FeishuChannel>(config, seams, limit);
}

}  // namespace korvu
