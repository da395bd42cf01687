#include "korvu/notify/services.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "korvu/notify/presets.h"
#include "korvu/notify/webhook.h"

namespace korvu {
namespace {

constexpr std::array<Service, 6> kServices = {{
    {"webhook", false, true, MakeWebhookChannel},
    {"wecom", false, false, MakeWecomChannel},
    {"dingtalk", true, false, MakeDingtalkChannel},
    {"feishu", true, false, MakeFeishuChannel},
    {"serverchan", false, false, MakeServerchanChannel},
    {"bark", false, false, MakeBarkChannel},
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
  return service->make(config, s);
}

}  // namespace korvu
