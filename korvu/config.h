// The updater's configuration: the DNSPod credential and the domain entries
// whose address records (A and AAAA) it maintains, read once at start from an
// INI file.

#ifndef KORVU_CONFIG_H_
#define KORVU_CONFIG_H_

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvu/address.h"

namespace korvu {

// The type of the address record an entry keeps: "A" holds an IPv4 address,
// "AAAA" an IPv6 one.
enum class RecordType { kA, kAaaa };

// The provider's name of `type`: "A" or "AAAA".
constexpr const char* RecordTypeName(RecordType type) {
  return type == RecordType::kAaaa ? "AAAA" : "A";
}

// The TTL a record is given at most and at least, in seconds: the provider's
// own range (the least one a domain may use depends on its plan).
inline constexpr int kMinTtl = 1;
inline constexpr int kMaxTtl = 604800;

// One domain entry: the record named `Prefix` with type `Type` in the zone
// `Domain`, and how it is kept. Neither text is ever empty.
struct DomainConfig {
  std::string Domain;
  std::string Prefix;
  RecordType Type = RecordType::kA;
  // The record line's name as the provider lists it ("默认", "电信", ...):
  // only the record on that line is kept. Empty: the first record of the
  // name and type, whatever its line.
  std::string Line{};
  // The TTL the record is given, kMinTtl to kMaxTtl; 0: the listed TTL stays.
  int Ttl = 0;
  // A record that does not exist is made (the cycle decides when that is
  // safe); otherwise the entry fails.
  bool Create = false;
  // For an AAAA entry of a host behind the router: the host's interface
  // identifier (upper 64 bits zero, lower 64 not), which the record's address
  // joins to the upper 64 bits of the family's address
  // (korvu/ipv6_suffix.h). Nothing: the record holds the family's address.
  std::optional<AddressBytes> Ipv6Suffix{};
};

// One notification channel, a [notify<...>] section, as the notifications
// read it (korvu/notify/settings.h). Every text but Secret and the URL may be
// shown; those two hold the service's keys and are never written anywhere.
struct NotifyConfig {
  std::string Section{};  // "notify<1>", for the configuration's error lines
  // The service, by its name in lower case: "webhook", "wecom", "dingtalk",
  // "feishu", "serverchan" or "bark" (korvu/notify/services.h).
  std::string Type = "webhook";
  std::string Url{};     // https, or http to a loopback, private or unique-local IP literal
  std::string Secret{};  // DingTalk's or Feishu's signing secret; empty: no signing
  // The events the channel takes, by EventKind: change, failure, recovery.
  bool Events[3] = {true, true, true};
  // webhook only: the body template (empty: a JSON object of every
  // placeholder) and its content type.
  std::string Body{};
  std::string ContentType = "application/json";
};

// One [notify<...>] section as the file holds it, which the notifications
// read into a NotifyConfig.
struct NotifySection {
  std::string name;  // "notify<1>"
  // Each key the section holds, in the order of the file, with its value.
  std::vector<std::pair<std::string, std::string>> keys;

  // The value of `key`, or null when the section does not hold it.
  const std::string* Find(std::string_view key) const;
};

struct Config {
  // "<id>,<token>": sent with every token API request. A secret: it goes into
  // the request form and nowhere else. Empty when either half is missing.
  std::string LoginToken;
  // The entries in the order of their sections in the file.
  std::vector<DomainConfig> DomainList;
  // The secret half of LoginToken on its own (the id may itself hold a
  // comma), for masking it wherever a provider echoes it.
  std::string Token{};
  // A Tencent Cloud API key (API 3.0), instead of the token: the SecretId and
  // the SecretKey, which is a secret and never leaves the process (only
  // signatures made with it do). Empty when absent.
  std::string SecretId{};
  std::string SecretKey{};
  // The address-echo services for IPv4, in the order to ask them: the URLs of
  // [common] ip_echo_url, or the built-in list when the file has no such key.
  std::vector<std::string> IpEchoUrls{};
  // The same for IPv6 ([common] ipv6_echo_url, or its built-in list).
  std::vector<std::string> Ipv6EchoUrls{};
  // [common] ipv6_interface: the network interface whose address the AAAA
  // entries take, instead of asking IPv6 echo services. Empty when absent.
  std::string Ipv6Interface{};
  // The notification channels, in the order of their sections in the file.
  std::vector<NotifyConfig> NotifyList{};
  // What makes the file unusable although it was read (a key with a value
  // korvu cannot use, keys that contradict each other): korvu then refuses
  // to start and prints this as one line. Empty otherwise.
  std::string StartError{};

  // True when there is nothing to do: no credential (neither a login token
  // nor a whole API key) or no domain entry.
  bool Empty() const {
    return (LoginToken.empty() && (SecretId.empty() || SecretKey.empty())) || DomainList.empty();
  }
};

// True when two record names are one: equal but for the case of ASCII
// letters, as DNS names are. "@" (the apex) and "*" (the wildcard) are names
// like any other, each equal to itself alone.
bool SameRecordName(std::string_view a, std::string_view b);

// What the wings say about the settings that are theirs: the address-echo
// services and the interface (korvu/net), the notification channels
// (korvu/notify). GetIniConfig reads every key itself and asks these at the
// point where it reads the key, so that a file with several problems names
// the first one in its reading order ([common], then the [domain<...>]
// entries, then the [notify<...>] channels, each in the file's order),
// whichever wing owns it. The daemon gives the wings' own rules
// (WingSettingChecks, korvu/daemon.h); every member must be set.
struct SettingChecks {
  // The address-echo services of `family` that `value` lists, or without a
  // value the build's own list; otherwise what is wrong with them.
  std::function<std::expected<std::vector<std::string>, std::string>(
      std::optional<std::string_view> value, AddressFamily family)>
      echoUrls;
  // What keeps `name` from ever naming a network interface, or nothing.
  std::function<std::optional<std::string>(std::string_view name)> interfaceName;
  // The channel of one [notify<...>] section, or the problem as "<key> in
  // [<section>]: <problem>".
  std::function<std::expected<NotifyConfig, std::string>(const NotifySection& section)> channel;
};

// Reads the configuration file at `path`. A file that cannot be read, or
// that lacks what is needed, gives a Config whose Empty() is true. The
// [common] section holds "id" and "token", or "secret_id" and "secret_key"
// (an empty value counts as absent), and may hold "ip_echo_url" and either
// "ipv6_interface" or "ipv6_echo_url" (the echo lists and the interface's
// name as `checks` accept them); every section named domain<...> holds
// "domain" and "prefix" and may hold "type" (A or AAAA, in any case; A when
// absent), "line" (not empty), "ttl" (a whole number from 1 to 604800),
// "create" (yes or no, in any case; no when absent) and "ipv6_suffix"
// (ParseIpv6Suffix); every section named notify<...> is a channel as
// `checks` reads it. The problems
// it reports, in StartError, are the values that korvu cannot use (any
// problem of a notify section among them), both kinds of credential at once,
// half an API key, an ipv6_suffix in an A entry or in a file without
// ipv6_interface, or two entries that would keep one record (the same
// domain, name and type, without regard to case, where one has no line or
// both name the same one); the first one found is named.
Config GetIniConfig(const std::string& path, const SettingChecks& checks);

}  // namespace korvu

#endif  // KORVU_CONFIG_H_
