// A WeCom (企业微信) group bot.

#include <nlohmann/json.hpp>

#include "korvu/notify/presets.h"

namespace korvu {

std::string TextMessageBody(const MessageText& text) {
  const nlohmann::ordered_json body = {{"msgtype", "text"}, {"text", {{"content", text.Whole()}}}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::unique_ptr<Channel> MakeWecomChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                          const TextLimit& limit) {
  return channel_detail::MakePresetChannel(
      config, seams, {TextMessageBody, "application/json", "errcode", 0}, limit);
}

}  // namespace korvu
