// Bark: a push to an iPhone through a Bark server, the public one or the
// user's own.

#include <nlohmann/json.hpp>

#include "korvu/notify_presets.h"

namespace korvu {
namespace {

class BarkChannel : public Channel {
 public:
  BarkChannel(const NotifyConfig& config, const ChannelSeams& seams)
      : url_(config.Url), http_(seams.http) {}

  Error Deliver(const Message& message) override {
    HttpReply reply = channel_detail::Post(url_, BarkBody(TextOf(message)),
                                           "application/json; charset=utf-8", "", http_);
    return channel_detail::CheckReply(reply, "code", 200);
  }

 private:
  const std::string url_;  // the server and the device key: https://api.day.app/<key>
  const HttpSettings http_;
};

}  // namespace

std::string BarkBody(const MessageText& text) {
  const nlohmann::ordered_json body = {
      {"title", text.title}, {"body", text.body}, {"group", "korvu"}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::unique_ptr<Channel> MakeBarkChannel(const NotifyConfig& config, const ChannelSeams& seams) {
  return std::make_unique<BarkChannel>(config, seams);
}

}  // namespace korvu
