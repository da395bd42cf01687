// A DingTalk (钉钉) group bot, signed when its signing (加签) is on.

#include "korvu/notify/presets.h"

namespace korvu {
namespace {

class DingtalkChannel : public Channel {
 public:
  DingtalkChannel(const NotifyConfig& config, const ChannelSeams& seams, const TextLimit& limit)
      : url_(config.Url),
        secret_(config.Secret),
        http_(seams.http),
        now_(seams.unixMillis),
        limit_(limit) {}

  Error Deliver(const Message& message) override {
    // Signed at each try: a signature is accepted for an hour only.
    const std::string url = secret_.empty() ? url_ : DingtalkSignedUrl(url_, secret_, now_());
    HttpReply reply = channel_detail::Post(url, TextMessageBody(CapText(TextOf(message), limit_)),
                                           "application/json", secret_, http_);
    return channel_detail::CheckReply(reply, "errcode", 0);
  }

 private:
  const std::string url_;     // holds the bot's access token
  const std::string secret_;  // the signing secret, "SEC…"; empty: unsigned
  const HttpSettings http_;
  const std::function<std::int64_t()> now_;
  const TextLimit limit_;
};

}  // namespace

std::string DingtalkSign(const std::string& secret, std::int64_t unixMillis) {
  const std::string stamp = std::to_string(unixMillis);
  return channel_detail::FormEscape(
      channel_detail::HmacSha256Base64(secret, stamp + "\n" + secret));
}

std::string DingtalkSignedUrl(const std::string& url, const std::string& secret,
                              std::int64_t unixMillis) {
  // Before a fragment, which the request never carries.
  const std::size_t end = std::min(url.find('#'), url.size());
  std::string signedUrl = url.substr(0, end);
  signedUrl += signedUrl.find('?') == std::string::npos ? "?" : "&";
  signedUrl +=
      "timestamp=" + std::to_string(unixMillis) + "&sign=" + DingtalkSign(secret, unixMillis);
  return signedUrl;
}

std::unique_ptr<Channel> MakeDingtalkChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                             const TextLimit& limit) {
  return std::make_unique<DingtalkChannel>(config, seams, limit);
}

}  // namespace korvu
