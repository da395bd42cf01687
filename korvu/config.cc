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

  // A Tencent Cloud API key instead of the token. Which of two complete
  // credentials the operator means is unknown, and half a key is a mistake
  // that would otherwise pass in silence.
  config.SecretId = ini.GetString("common", "secret_id");
  config.SecretKey = ini.GetString("common", "secret_key");
  std::string credentialError;
  if (config.SecretId.empty() != config.SecretKey.empty()) {
    credentialError = config.SecretId.empty()
                          ? "secret_key in [common] needs secret_id, which is missing"
                          : "secret_id in [common] needs secret_key, which is missing";
  } else if (!config.SecretId.empty() && !config.LoginToken.empty()) {
    credentialError =
        "[common] holds two kinds of credential, a token (id, token) and an API key "
        "(secret_id, secret_key): keep one";
  }
  if (config.StartError.empty()) config.StartError = std::move(credentialError);

  // The text between the angle brackets only tells the sections apart.
  for (const std::string& section : ini.GetNames("^domain<.+>$")) {
    DomainConfig entry{ini.GetString(section, "domain"), ini.GetString(section, "prefix")};
    if (!entry.Domain.empty() && !entry.Prefix.empty()) config.DomainList.push_back(entry);
  }
  return config;
}

}  // namespace korvu
