// The updater's configuration: the DNSPod login token and the domain entries
// whose A records it maintains, read once at start from an INI file.

#ifndef KORVU_CONFIG_H_
#define KORVU_CONFIG_H_

#include <string>
#include <vector>

namespace korvu {

// One domain entry: the record named `Prefix` in the zone `Domain`. Neither
// is ever empty.
struct DomainConfig {
  std::string Domain;
  std::string Prefix;
};

struct Config {
  // "<id>,<token>": sent with every API request. A secret: it goes into the
  // request form and nowhere else. Empty when either half is missing.
  std::string LoginToken;
  // The entries in the order of their sections in the file.
  std::vector<DomainConfig> DomainList;

  // True when there is nothing to do: no login token or no domain entry.
  bool Empty() const { return LoginToken.empty() || DomainList.empty(); }
};

// Reads the configuration file at `path`. Reports no error: a file that
// cannot be read, or that lacks what is needed, gives a Config whose Empty()
// is true. The [common] section holds "id" and "token"; every section named
// domain<...> holds "domain" and "prefix".
Config GetIniConfig(const std::string& path);

}  // namespace korvu

#endif  // KORVU_CONFIG_H_
