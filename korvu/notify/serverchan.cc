// ServerChan (Server酱): a message to the WeChat of the SendKey's owner.

#include "korvu/notify/presets.h"

namespace korvu {

std::string ServerchanBody(const MessageText& text) {
  // desp is Markdown, where a single line feed does not end a line.
  std::string desp;
  for (char c : text.body) desp += c == '\n' ? std::string("\n\n") : std::string(1, c);
  return EncodeForm({{"title", {text.title}}, {"desp", {desp}}});
}

std::unique_ptr<Channel> MakeServerchanChannel(const NotifyConfig& config,
                                               const ChannelSeams& seams, const TextLimit& limit) {
  return channel_detail::MakePresetChannel(
      config, seams, {ServerchanBody, "application/x-www-form-urlencoded", "code", 0}, limit);
}

}  // namespace korvu
