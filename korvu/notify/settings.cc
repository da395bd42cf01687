#include "korvu/notify/settings.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "korvu/notify/channel.h"
#include "korvu/notify/services.h"
#include "korvu/notify/webhook.h"
#include "quirel/unicode.h"

namespace korvu {
namespace {

// The keys a [notify<...>] section may hold.
constexpr const char* kNotifyKeys[] = {"type", "url", "secret", "events", "body", "content_type"};

// The names of the services that `pick` picks, for an error line: "a, b or
// c" (`last` is " or " or " and ").
template <typename Pick>
std::string ServiceNames(Pick pick, const char* last) {
  std::vector<const char*> names;
  for (const Service& service : Services()) {
    if (pick(service)) names.push_back(service.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? last : ", ";
    text += names[i];
  }
  return text;
}

// The comma-separated events of `value` into `events`, or a problem.
std::optional<std::string> ParseEvents(std::string_view value, bool (&events)[3]) {
  static constexpr const char* kNames[] = {"change", "failure", "recovery"};
  std::fill(std::begin(events), std::end(events), false);
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string word(quirel::TrimWhiteSpace(value.substr(0, comma)));
    const std::string lower = channel_detail::AsciiLower(word);
    bool known = false;
    for (int k = 0; k < 3; ++k) {
      if (lower == kNames[k]) known = events[k] = true;
    }
    if (!known) {
      return word.empty() ? std::string("an empty event in the list")
                          : "\"" + word + "\" is not change, failure or recovery";
    }
    if (comma == std::string_view::npos) return std::nullopt;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// A notify section is never skipped the way an incomplete domain section is:
// an operator who wrote one relies on its messages.
std::expected<NotifyConfig, std::string> ReadChannelSettings(const NotifySection& section) {
  auto problem = [&section](const char* key, const std::string& what) {
    return std::unexpected(std::string(key) + " in [" + section.name + "]: " + what);
  };
  auto has = [&section](const char* key) { return section.Find(key) != nullptr; };
  auto value = [&section](const char* key) {
    const std::string* found = section.Find(key);
    return found ? *found : std::string();
  };
  for (const char* key : kNotifyKeys) {
    if (has(key) && value(key).empty()) return problem(key, "empty");
  }
  NotifyConfig channel;
  channel.Section = section.name;
  const std::string type = value("type");
  const std::string types = ServiceNames([](const Service&) { return true; }, " or ");
  if (type.empty()) return problem("type", "missing; one of " + types);
  const Service* service = FindService(type);
  if (!service) return problem("type", "\"" + type + "\" is not " + types);
  channel.Type = service->name;

  // The URL and the secret hold keys: the lines name them, never quote them.
  channel.Url = value("url");
  if (channel.Url.empty()) return problem("url", "missing");
  if (std::optional<std::string> bad = NotifyUrlProblem(channel.Url)) return problem("url", *bad);
  channel.Secret = value("secret");
  if (!channel.Secret.empty() && !service->signs) {
    return problem("secret", channel.Type + " has no signing; only " +
                                 ServiceNames([](const Service& s) { return s.signs; }, " and ") +
                                 " take a secret");
  }
  if (has("events")) {
    if (std::optional<std::string> bad = ParseEvents(value("events"), channel.Events)) {
      return problem("events", *bad);
    }
  }
  for (const char* key : {"body", "content_type"}) {
    if (has(key) && !service->templated) {
      return problem(key, channel.Type +
                              " sends what its service expects; only a "
                              "webhook takes a body and a content_type");
    }
  }
  if (has("content_type")) {
    channel.ContentType = value("content_type");
    if (!BodyKindOf(channel.ContentType)) {
      return problem("content_type", "\"" + channel.ContentType +
                                         "\" is not application/json, "
                                         "application/x-www-form-urlencoded or text/plain");
    }
  }
  channel.Body = value("body");
  if (std::optional<std::string> bad = WebhookBodyProblem(channel.Body, channel.ContentType)) {
    return problem("body", *bad);
  }
  return channel;
}

}  // namespace korvu
