// The services korvu knows by name: what each one expects to receive and
// how it says it accepted a message. One file each: notify_wecom.cc,
// notify_dingtalk.cc, notify_feishu.cc, notify_serverchan.cc, notify_bark.cc.

#ifndef KORVU_NOTIFY_PRESETS_H_
#define KORVU_NOTIFY_PRESETS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "korvu/config.h"
#include "korvu/notify/channel.h"
#include "korvu/notify/event.h"

namespace korvu {

// A WeCom group bot: POST {"msgtype":"text","text":{"content":<text>}} as
// JSON to the bot's URL; it answers "errcode" 0. DingTalk takes the same
// body.
std::unique_ptr<Channel> MakeWecomChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                          const TextLimit& limit);
std::string TextMessageBody(const MessageText& text);

// A DingTalk bot: the WeCom body, and with a secret (signing on) the URL
// gets "&timestamp=<ms>&sign=<sign>" at each try, the signature being valid
// for an hour. Answers "errcode" 0.
std::unique_ptr<Channel> MakeDingtalkChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                             const TextLimit& limit);
// The base64 HMAC-SHA256, keyed by `secret`, of "<ms>\n<secret>", as the
// URL carries it: form-encoded.
std::string DingtalkSign(const std::string& secret, std::int64_t unixMillis);
// `url` with the timestamp and signature added to its query.
std::string DingtalkSignedUrl(const std::string& url, const std::string& secret,
                              std::int64_t unixMillis);

// A Feishu bot: POST {"msg_type":"text","content":{"text":<text>}}; with a
// secret also "timestamp" (seconds, as text) and "sign". Answers "code" 0.
std::unique_ptr<Channel> MakeFeishuChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                           const TextLimit& limit);
// The base64 HMAC-SHA256 keyed by "<s>\n<secret>" over an empty message.
std::string FeishuSign(const std::string& secret, std::int64_t unixSeconds);
// The body; without a secret no timestamp and no sign.
std::string FeishuBody(const MessageText& text, const std::string& secret,
                       std::int64_t unixSeconds);

// ServerChan: POST the form title=<title>&desp=<body> to the SendKey's URL,
// the body's lines as Markdown paragraphs. Answers "code" 0.
std::unique_ptr<Channel> MakeServerchanChannel(const NotifyConfig& config,
                                               const ChannelSeams& seams, const TextLimit& limit);
std::string ServerchanBody(const MessageText& text);

// Bark: POST {"title":…,"body":…,"group":"korvu"} as JSON to the server's
// /<device key>, the URL as given. Answers "code" 200.
std::unique_ptr<Channel> MakeBarkChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                         const TextLimit& limit);
std::string BarkBody(const MessageText& text);

}  // namespace korvu

#endif  // KORVU_NOTIFY_PRESETS_H_
