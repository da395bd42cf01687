#include "korvu/config.h"

#include "quirel/quirel.h"

namespace korvu {

Config GetIniConfig(const std::string& path) {
  Config config;
  quirel::Quirel ini;
  if (ini.LoadFile(path)) return config;

  std::string id = ini.GetString("common", "id");
  std::string token = ini.GetString("common", "token");
  if (!id.empty() && !token.empty()) config.LoginToken = id + "," + token;

  // The text between the angle brackets only tells the sections apart.
  for (const std::string& section : ini.GetNames("^domain<.+>$")) {
    DomainConfig entry{ini.GetString(section, "domain"), ini.GetString(section, "prefix")};
    if (!entry.Domain.empty() && !entry.Prefix.empty()) config.DomainList.push_back(entry);
  }
  return config;
}

}  // namespace korvu
