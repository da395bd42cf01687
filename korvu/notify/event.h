// What korvu tells its user: one notification, the words of its text and the
// values a webhook template can place.

#ifndef KORVU_NOTIFY_EVENT_H_
#define KORVU_NOTIFY_EVENT_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvu/config.h"
#include "korvu/provider.h"

namespace korvu {

// The kinds of notification, which [notify<...>] events= chooses among.
enum class EventKind { kChange, kFailure, kRecovery };

// The name of `kind` in the configuration and in {event}: "change",
// "failure" or "recovery".
const char* EventKindName(EventKind kind);

// What a failure (and the recovery that ends it) concerns.
enum class Subject {
  kRecords,  // records: the change's records, or one entry's record
  kLookup,   // the lookups of one family's address
  kAccount,  // the provider account: its login, its ban, its rate
};

// The category of a failure as a notification names it. kLookupFailed is the
// address lookup's own; the others are what a provider call came to.
struct FailureCategory {
  enum class Kind {
    kNetwork,
    kLoginRefused,
    kBanned,
    kOverRate,
    kKeyNotAllowed,
    kRecordNotFound,
    kProviderError,
    kLookupFailed,
  } kind = Kind::kNetwork;
  std::string code;  // the provider's, for kProviderError

  // The category of a failed provider call. kPaused has none of its own: it
  // is taken as the refusal that began the pause, kLoginRefused.
  static FailureCategory Of(const SetError& error);

  // {error}: "login refused", "banned", "over the rate", "key not allowed for
  // the domain", "record not found", "provider error <code>", "lookup
  // failed" or "network error".
  std::string Name() const;
  // The same in the words of the message texts.
  std::string Words() const;

  bool operator==(const FailureCategory&) const = default;
};

// One notification, whatever the channels make of it.
struct NotifyEvent {
  EventKind kind = EventKind::kChange;
  Subject subject = Subject::kRecords;
  // The records' type; none for the account.
  std::optional<RecordType> type{};
  // The address the records now hold (change: the family's, which a host
  // behind the router takes the prefix of), were being set to (an entry's
  // failure and recovery), or that the lookup found again (its recovery);
  // empty otherwise.
  std::string address{};
  // For a change: the address the records held before it (the provider's
  // value of a record korvu set, else the last change message's address or
  // the one the records held at start); empty when unknown or the same.
  std::string old{};
  // The records concerned, each "www.example.com" and its own address; the
  // text names an address that is not `address` after the record's name.
  std::vector<std::pair<std::string, std::string>> records{};
  // For a failure: why. Recoveries and changes have none.
  std::optional<FailureCategory> failure{};
  // When it happened, as the log lines write it: "YYYY/MM/DD hh:mm:ss".
  std::string time{};
  // For a change: how many cycles' changes it holds (1: no merging).
  int merged = 1;
};

// What a channel sends for an event: the event, the machine's host name and
// how many earlier messages of that channel the full queue dropped.
struct Message {
  NotifyEvent event;
  std::string host;
  long dropped = 0;
};

// The message's text in Chinese, in the style of the log lines: a title line
// that starts with "korvu" and names the host, then the body's lines. Every
// preset sends it; its first word lets a bot secured by the keyword "korvu"
// accept it.
struct MessageText {
  std::string title;
  std::string body;
  // The title, a line feed and the body.
  std::string Whole() const;
};
MessageText TextOf(const Message& message);

// The most a service takes of a text; 0: no limit. A text over it is
// refused at every try, so it is cut before it goes.
struct TextLimit {
  std::size_t whole = 0;  // bytes of the title, a line feed and the body
  std::size_t title = 0;  // characters of the title
  std::size_t body = 0;   // bytes of the body
};

// `text` within `limit` bytes: whole items only (an item ends at a line
// feed or at the "、" between two names) and then "… and N more", N being
// the items left out. When not even the first item fits, it is cut between
// two characters, never inside one. A text within the limit is unchanged.
std::string CapText(std::string_view text, std::size_t limit);
// `text` within `limit`: the title cut to its characters with "…", the body
// as CapText cuts it.
MessageText CapText(const MessageText& text, const TextLimit& limit);

// The placeholders of a webhook template, in the order of the default JSON
// object, and each one's value for `message`; a value that does not apply
// to the event is empty.
inline constexpr std::array<std::string_view, 10> kPlaceholders = {
    "event", "type", "address", "old", "records", "error", "time", "host", "text", "dropped"};
std::array<std::string, kPlaceholders.size()> PlaceholderValues(const Message& message);
// The position of placeholder `name` in kPlaceholders (its size: none).
constexpr std::size_t PlaceholderIndex(std::string_view name) {
  for (std::size_t i = 0; i < kPlaceholders.size(); ++i) {
    if (kPlaceholders[i] == name) return i;
  }
  return kPlaceholders.size();
}

}  // namespace korvu

#endif  // KORVU_NOTIFY_EVENT_H_
