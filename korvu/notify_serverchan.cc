// ServerChan (Server酱): a message to the WeChat of the SendKey's owner.

#include "korvu/notify_presets.h"

namespace korvu {
namespace {

class ServerchanChannel : public Channel {
 public:
  ServerchanChannel(const NotifyConfig& config, const ChannelSeams& seams)
      : url_(config.Url), http_(seams.http) {}

  Error Deliver(const Message& message) override {
    HttpReply reply = channel_detail::Post(url_, ServerchanBody(TextOf(message)),
                                           "application/x-www-form-urlencoded", "", http_);
    return channel_detail::CheckReply(reply, "code", 0);
  }

 private:
  const std::string url_;  // holds the SendKey
  const HttpSettings http_;
};

}  // namespace

std::string ServerchanBody(const MessageText& text) {
  // desp is Markdown, where a single line feed does not end a line.
  std::string desp;
  for (char c : text.body) desp += c == '\n' ? std::string("\n\n") : std::string(1, c);
  return EncodeForm({{"title", {text.title}}, {"desp", {desp}}});
}

std::unique_ptr<Channel> MakeServerchanChannel(const NotifyConfig& config,
                                               const ChannelSeams& seams) {
  return std::make_unique<ServerchanChannel>(config, seams);
}

}  // namespace korvu
