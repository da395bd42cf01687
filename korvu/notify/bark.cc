// Bark: a push to an iPhone through a Bark server, the public one or the
// user's own; the URL names the server and the device key.

#include <nlohmann/json.hpp>

#include "korvu/notify/presets.h"

namespace korvu {

std::string BarkBody(const MessageText& text) {
  const nlohmann::ordered_json body = {
      {"title", text.title}, {"body", text.body}, {"group", "korvu"}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::unique_ptr<Channel> MakeBarkChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                         const TextLimit& limit) {
  return channel_detail::MakePresetChannel(
      config, seams, {BarkBody, "application/json; charset=utf-8", "code", 200}, limit);
}

}  // namespace korvu
