// A notification channel: one service a [notify<...>] section names, made
// once at start, and what every channel shares.

#ifndef KORVU_NOTIFY_CHANNEL_H_
#define KORVU_NOTIFY_CHANNEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvu/config.h"
#include "korvu/error.h"
#include "korvu/net/http.h"
#include "korvu/notify/event.h"

namespace korvu {

// Sends messages to one service. Deliver is called by one thread at a time
// (the sender's).
class Channel {
 public:
  virtual ~Channel() = default;

  // Sends `message` once, within the transport's usual time limit, and checks
  // the service's answer. The error says why it was not accepted; it never
  // holds the channel's secret, nor anything of its URL but the host.
  virtual Error Deliver(const Message& message) = 0;
};

// What a channel needs of the outside world. The daemon uses the defaults;
// tests name a CA file and a fixed clock.
struct ChannelSeams {
  HttpSettings http{};
  // The Unix time in milliseconds, which signatures carry; none: the clock.
  std::function<std::int64_t()> unixMillis{};
};

// How a log line names the channel: its type and its URL's host (and port),
// nothing of the path or query, where the services keep their keys:
// "dingtalk（oapi.dingtalk.com）".
std::string ChannelName(const NotifyConfig& config);

// What keeps `url` from being a channel's address, or nothing. It must be an
// absolute https URL with a host and no user name or password; http only to
// an IP address in a loopback, private or unique-local range (a service on
// the LAN). The text never quotes the URL.
std::optional<std::string> NotifyUrlProblem(const std::string& url);

// Shared by the channels.
namespace channel_detail {

// POSTs `body` as `contentType` to `url`, and gives the reply; a failed
// exchange's error names nothing of `url` but its host, nor `secret`. A 301,
// 302 or 303 is not followed, since the GET it asks for would not carry the
// message: it is the reply, which CheckReply refuses by its status. 307 and
// 308 are followed, to the same origin only, with the body. An http `url`
// (a service on the LAN) never goes through a proxy.
HttpReply Post(const std::string& url, const std::string& body, std::string_view contentType,
               const std::string& secret, const HttpSettings& http);

// The error for a reply that is not 2xx or whose JSON member `field` is not
// the number `expected`; nothing when the service accepted the message. No
// text of the reply is quoted, only its status or its code.
Error CheckReply(const HttpReply& reply, std::string_view field, long expected);

// What a channel without a signature sends and checks: `body` of the
// message's text cut to `limit`, POSTed as `contentType` to the channel's
// URL, accepted when the reply's JSON member `field` is the number
// `expected`.
struct Preset {
  std::string (*body)(const MessageText& text);
  const char* contentType;
  const char* field;
  long expected;
};
std::unique_ptr<Channel> MakePresetChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                           const Preset& preset, const TextLimit& limit);

// Base64 of HMAC-SHA256 of `data` keyed by `key`.
std::string HmacSha256Base64(std::string_view key, std::string_view data);

// `text` as application/x-www-form-urlencoded encodes a value.
std::string FormEscape(std::string_view text);

// `text` with A-Z in lower case, for the configuration's words that are
// read in any case.
std::string AsciiLower(std::string_view text);

}  // namespace channel_detail

}  // namespace korvu

#endif  // KORVU_NOTIFY_CHANNEL_H_
