#include "korvu/config.h"

#include <utility>

#include "korvu/echo.h"
#include "quirel/quirel.h"

namespace korvu {

namespace {

// The built-in list, or the start error that a build with an unusable one
// gives whatever the file holds.
void UseDefaultEchoUrls(Config& config) {
  if (auto urls = DefaultEchoUrls()) {
    config.IpEchoUrls = std::move(*urls);
  } else {
    config.StartError = "the built-in ip_echo_url (KORVU_IP_ECHO_URL): " + urls.error();
  }
}

}  // namespace

Config GetIniConfig(const std::string& path) {
  Config config;
  quirel::Quirel ini;
  if (ini.LoadFile(path)) {
    UseDefaultEchoUrls(config);
    return config;
  }

  std::string id = ini.GetString("common", "id");
  std::string token = ini.GetString("common", "token");
  if (!id.empty() && !token.empty()) {
    config.LoginToken = id + "," + token;
    config.Token = token;
  }

  // Only a key that is there replaces the built-in list, even when empty:
  // an operator who wrote it and got nothing wrong would otherwise never know.
  if (ini.GetNameKeys("common", "^ip_echo_url$").empty()) {
    UseDefaultEchoUrls(config);
  } else if (auto urls = ParseEchoUrlList(ini.GetString("common", "ip_echo_url"))) {
    config.IpEchoUrls = std::move(*urls);
  } else {
    config.StartError = "ip_echo_url in [common]: " + urls.error();
  }

  // The text between the angle brackets only tells the sections apart.
  for (const std::string& section : ini.GetNames("^domain<.+>$")) {
    DomainConfig entry{ini.GetString(section, "domain"), ini.GetString(section, "prefix")};
    if (!entry.Domain.empty() && !entry.Prefix.empty()) config.DomainList.push_back(entry);
  }
  return config;
}

}  // namespace korvu
