// A WeCom (企业微信) group bot.

#include <nlohmann/json.hpp>

#include "korvu/notify_presets.h"

namespace korvu {
namespace {

class WecomChannel : public Channel {
 public:
  WecomChannel(const NotifyConfig& config, const ChannelSeams& seams)
      : url_(config.Url), http_(seams.http) {}

  Error Deliver(const Message& message) override {
    HttpReply reply =
        channel_detail::Post(url_, TextMessageBody(TextOf(message)), "application/json", "", http_);
    return channel_detail::CheckReply(reply, "errcode", 0);
  }

 private:
  const std::string url_;  // holds the bot's key
  const HttpSettings http_;
};

}  // namespace

std::string TextMessageBody(const MessageText& text) {
  const nlohmann::ordered_json body = {{"msgtype", "text"}, {"text", {{"content", text.Whole()}}}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::unique_ptr<Channel> MakeWecomChannel(const NotifyConfig& config, const ChannelSeams& seams) {
  return std::make_unique<WecomChannel>(config, seams);
}

}  // namespace korvu
