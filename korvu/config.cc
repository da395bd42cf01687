#include "korvu/config.h"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "korvu/ipv6_suffix.h"
#include "quirel/quirel.h"

namespace korvu {
namespace {

bool HasKey(const quirel::Quirel& ini, const std::string& section, const char* key) {
  return !ini.GetNameKeys(section, std::string("^") + key + "$").empty();
}

// The echo list of `key` in [common] for `family`, or the built-in one when
// the file has no such key. Only a key that is there replaces the built-in
// list, even when empty: an operator who wrote it and got nothing wrong would
// otherwise never know. A build whose own list is unusable refuses to start
// whatever the file holds.
std::vector<std::string> EchoUrls(const quirel::Quirel& ini, const char* key, AddressFamily family,
                                  const SettingChecks& checks, std::string& error) {
  const bool v4 = family == AddressFamily::kIpv4;
  std::expected<std::vector<std::string>, std::string> urls;
  std::string where;
  if (HasKey(ini, "common", key)) {
    urls = checks.echoUrls(ini.GetString("common", key), family);
    where = std::string(key) + " in [common]: ";
  } else {
    urls = checks.echoUrls(std::nullopt, family);
    where = std::string("the built-in ") + key +
            (v4 ? " (KORVU_IP_ECHO_URL): " : " (KORVU_IPV6_ECHO_URL): ");
  }
  if (urls) return std::move(*urls);
  if (error.empty()) error = where + urls.error();
  return {};
}

// The record type that `section` asks for, or nothing (and `error` set) when
// its value is neither A nor AAAA, in any case.
std::optional<RecordType> EntryType(const quirel::Quirel& ini, const std::string& section,
                                    std::string& error) {
  if (!HasKey(ini, section, "type")) return RecordType::kA;
  std::string value = ini.GetString(section, "type");
  std::string upper = value;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "A") return RecordType::kA;
  if (upper == "AAAA") return RecordType::kAaaa;
  if (error.empty()) {
    error = "type in [" + section + "]: \"" + value + "\" is not A or AAAA";
  }
  return std::nullopt;
}

// The value of `key` in `section` quoted for an error text.
std::string Quoted(const quirel::Quirel& ini, const std::string& section, const char* key) {
  std::string quoted;
  quoted.append(1, '"').append(ini.GetString(section, key)).append(1, '"');
  return quoted;
}

// Reads "line", "ttl" and "create" of `section` into `entry`; the first value
// korvu cannot use goes into `error` when that is still empty.
void ReadKeeping(const quirel::Quirel& ini, const std::string& section, DomainConfig& entry,
                 std::string& error) {
  auto fail = [&](const char* key, const char* problem) {
    if (error.empty()) {
      error = std::string(key) + " in [" + section + "]: " + Quoted(ini, section, key) + problem;
    }
  };
  if (HasKey(ini, section, "line")) {
    entry.Line = ini.GetString(section, "line");
    if (entry.Line.empty()) fail("line", " names no line");
  }
  if (HasKey(ini, section, "ttl")) {
    // Digits alone, so that "+60", "60s" or "6e2" never pass as a number.
    const std::string text = ini.GetString(section, "ttl");
    long long value = 0;
    bool digits = !text.empty();
    for (char c : text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + (c - '0');
      if (value > kMaxTtl) break;
    }
    if (digits && value >= kMinTtl && value <= kMaxTtl) {
      entry.Ttl = static_cast<int>(value);
    } else {
      fail("ttl", " is not a whole number from 1 to 604800");
    }
  }
  if (HasKey(ini, section, "create")) {
    std::string value = ini.GetString(section, "create");
    for (char& c : value) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (value == "yes") {
      entry.Create = true;
    } else if (value != "no") {
      fail("create", " is not yes or no");
    }
  }
}

// Reads "ipv6_suffix" of `section` into `entry`, whose type is `type`
// (nothing: unusable); the problem goes into `error` when that is still
// empty. `fromInterface`: the IPv6 address comes from ipv6_interface, the
// only source that gives the prefix of the network behind the router.
void ReadSuffix(const quirel::Quirel& ini, const std::string& section,
                const std::optional<RecordType>& type, bool fromInterface, DomainConfig& entry,
                std::string& error) {
  if (!HasKey(ini, section, "ipv6_suffix")) return;
  std::string problem;
  std::expected<AddressBytes, std::string> suffix =
      ParseIpv6Suffix(ini.GetString(section, "ipv6_suffix"));
  if (type == RecordType::kA) {
    problem = "an A entry takes no suffix; a host's AAAA record needs type = AAAA";
  } else if (!suffix) {
    problem = Quoted(ini, section, "ipv6_suffix") + " " + suffix.error();
  } else if (!fromInterface) {
    // An echo service answers the address this machine reaches it from (a
    // router's WAN address), never the prefix of the network behind it.
    problem =
        "the prefix comes from ipv6_interface in [common] alone, naming the LAN interface "
        "that holds it; the IPv6 echo services answer this machine's own address";
  } else {
    entry.Ipv6Suffix = *suffix;
  }
  if (!problem.empty() && error.empty()) error = "ipv6_suffix in [" + section + "]: " + problem;
}

// Two entries that would keep one record: each would set it to the address
// the other just set, and a fight over its TTL never ends. The text names
// both sections, or is empty when they keep records of their own.
std::string Fight(const DomainConfig& a, const std::string& aSection, const DomainConfig& b,
                  const std::string& bSection) {
  if (a.Type != b.Type || !SameRecordName(a.Domain, b.Domain) ||
      !SameRecordName(a.Prefix, b.Prefix)) {
    return "";
  }
  const std::string both = "[" + aSection + "] and [" + bSection + "] would both keep the " +
                           RecordTypeName(a.Type) + " record " + a.Prefix + "." + a.Domain;
  if (a.Line.empty() || b.Line.empty()) {
    return both + ": one of them has no line, so it takes the record of any line";
  }
  if (a.Line == b.Line) return both + " on line \"" + a.Line + "\": give each a line of its own";
  return "";
}

// The section `name` as the file holds it, for the notifications to read.
NotifySection SectionOf(const quirel::Quirel& ini, const std::string& name) {
  NotifySection section{name, {}};
  for (std::string& key : ini.GetNameKeys(name, "")) {
    std::string value = ini.GetString(name, key);
    section.keys.emplace_back(std::move(key), std::move(value));
  }
  return section;
}

// Reads the token or the API key of [common] into `config`; a half key, or
// both kinds, is the start error unless one was named before.
void ReadCredentials(const quirel::Quirel& ini, Config& config) {
  std::string id = ini.GetString("common", "id");
  std::string token = ini.GetString("common", "token");
  if (!id.empty() && !token.empty()) {
    config.LoginToken = id + "," + token;
    config.Token = token;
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
}

// Reads where the addresses come from: the IPv4 echo list, and the IPv6
// echo list or interface. Says whether the IPv6 address comes from an
// interface.
bool ReadAddressSources(const quirel::Quirel& ini, const SettingChecks& checks, Config& config) {
  std::string& error = config.StartError;
  config.IpEchoUrls = EchoUrls(ini, "ip_echo_url", AddressFamily::kIpv4, checks, error);
  const bool hasInterface = HasKey(ini, "common", "ipv6_interface");
  if (hasInterface && HasKey(ini, "common", "ipv6_echo_url")) {
    // Which source the operator means is unknown: neither is guessed.
    if (error.empty()) {
      error =
          "ipv6_interface and ipv6_echo_url in [common]: the IPv6 address comes from one of "
          "them, never both";
    }
  } else if (hasInterface) {
    config.Ipv6Interface = ini.GetString("common", "ipv6_interface");
    if (std::optional<std::string> problem = checks.interfaceName(config.Ipv6Interface)) {
      if (error.empty()) error = "ipv6_interface in [common]: " + *problem;
      config.Ipv6Interface.clear();
    }
  } else {
    config.Ipv6EchoUrls = EchoUrls(ini, "ipv6_echo_url", AddressFamily::kIpv6, checks, error);
  }
  return hasInterface;
}

// Reads the [domain<...>] entries, in their order, and then names the first
// two that would keep one record.
void ReadEntries(const quirel::Quirel& ini, bool fromInterface, Config& config) {
  std::string& error = config.StartError;
  // The text between the angle brackets only tells the sections apart.
  std::vector<std::string> sections;  // of the entries, in their order
  for (const std::string& section : ini.GetNames("^domain<.+>$")) {
    std::optional<RecordType> type = EntryType(ini, section, error);
    DomainConfig entry{ini.GetString(section, "domain"), ini.GetString(section, "prefix")};
    ReadKeeping(ini, section, entry, error);
    ReadSuffix(ini, section, type, fromInterface, entry, error);
    if (type && !entry.Domain.empty() && !entry.Prefix.empty()) {
      entry.Type = *type;
      config.DomainList.push_back(entry);
      sections.push_back(section);
    }
  }
  const std::vector<DomainConfig>& entries = config.DomainList;
  for (std::size_t i = 0; i < entries.size() && error.empty(); ++i) {
    for (std::size_t k = i + 1; k < entries.size() && error.empty(); ++k) {
      error = Fight(entries[i], sections[i], entries[k], sections[k]);
    }
  }
}

// Reads the [notify<...>] channels, each checked by the notifications.
void ReadChannels(const quirel::Quirel& ini, const SettingChecks& checks, Config& config) {
  for (const std::string& section : ini.GetNames("^notify<.+>$")) {
    std::expected<NotifyConfig, std::string> channel = checks.channel(SectionOf(ini, section));
    if (channel) {
      config.NotifyList.push_back(std::move(*channel));
    } else if (config.StartError.empty()) {
      config.StartError = channel.error();
    }
  }
}

}  // namespace

const std::string* NotifySection::Find(std::string_view key) const {
  for (const auto& [name, value] : keys) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool SameRecordName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Config GetIniConfig(const std::string& path, const SettingChecks& checks) {
  Config config;
  quirel::Quirel ini;
  if (ini.LoadFile(path)) {
    // Nothing to read: the built-in lists alone, and their start errors.
    const quirel::Quirel none;
    config.IpEchoUrls =
        EchoUrls(none, "ip_echo_url", AddressFamily::kIpv4, checks, config.StartError);
    config.Ipv6EchoUrls =
        EchoUrls(none, "ipv6_echo_url", AddressFamily::kIpv6, checks, config.StartError);
    return config;
  }
  // The first unusable value found is the one named, in this order.
  const bool fromInterface = ReadAddressSources(ini, checks, config);
  ReadCredentials(ini, config);
  ReadEntries(ini, fromInterface, config);
  ReadChannels(ini, checks, config);
  return config;
}

}  // namespace korvu
