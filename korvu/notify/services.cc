#include "korvu/notify/services.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "korvu/notify/presets.h"
#include "korvu/notify/webhook.h"

namespace korvu {
namespace {

constexpr std::array<Service, 6> kServices = {{
    {"webhook", false, true, {}, MakeWebhookChannel},
    // A group bot's text: "最长不超过2048个字节".
    {"wecom", false, false, {.whole = 2048}, MakeWecomChannel},
    // No size documented for a bot's text: WeCom's, which is surely taken.
    {"dingtalk", true, false, {.whole = 2048}, MakeDingtalkChannel},
    // No size documented for a bot's text alone, only for the whole request
    // (tens of KB): a size well within it.
    {"feishu", true, false, {.whole = 4096}, MakeFeishuChannel},
    // The title is short (32 characters at most); desp takes tens of KB, and
    // its paragraphs double the line feeds: half of that, and more.
    {"serverchan", false, false, {.title = 32, .body = 8192}, MakeServerchanChannel},
    // A push carries title and body in Apple's notification, 4096 bytes in
    // all with its other keys: room is left for them.
    {"bark", false, false, {.whole = 3072}, MakeBarkChannel},
}};

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::span<const Service> Services() { return kServices; }

const Service* FindService(std::string_view name) {
  const std::string lower = channel_detail::AsciiLower(name);
  for (const Service& service : kServices) {
    if (lower == service.name) return &service;
  }
  return nullptr;
}

std::unique_ptr<Channel> MakeChannel(const NotifyConfig& config, const ChannelSeams& seams) {
  const Service* service = FindService(config.Type);
  if (!service) return nullptr;
  ChannelSeams s = seams;
  if (!s.unixMillis) s.unixMillis = UnixMillis;
  return service->make(config, s, service->limit);
}

}  // namespace korvu
