// A webhook: any URL, with a body made from a template of the operator's.

#ifndef KORVU_NOTIFY_WEBHOOK_H_
#define KORVU_NOTIFY_WEBHOOK_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/config.h"
#include "korvu/notify/channel.h"
#include "korvu/notify/event.h"

namespace korvu {

// How a body's values are written: a JSON string's contents, form encoding,
// or as they are.
enum class BodyKind { kJson, kForm, kText };

// A body template: text with placeholders ("{event}", "{address}", …: the
// names of kPlaceholders in braces) that each message fills in. Any other
// brace is text. Immutable once parsed.
class BodyTemplate {
 public:
  // The template of `text` for a body of `kind`. Fails, with a text that
  // quotes nothing but the offending placeholder, for an unknown placeholder
  // and, for JSON, for a template that is not valid JSON once every
  // placeholder holds a value (so a placeholder outside a string is refused).
  // An empty `text` gives the default body: for JSON an object with every
  // placeholder as a key, for a form every placeholder as a field, for plain
  // text the message's text.
  static std::expected<BodyTemplate, std::string> Parse(std::string_view text, BodyKind kind);

  // The body for `message`: each value escaped for the kind, so that no
  // value can change the body's structure.
  std::string Render(const Message& message) const;

 private:
  struct Piece {
    std::string text;      // literal text, when placeholder < 0
    int placeholder = -1;  // index in kPlaceholders
  };
  BodyTemplate(std::vector<Piece> pieces, BodyKind kind, bool whole)
      : pieces_(std::move(pieces)), kind_(kind), default_(whole) {}
  std::string render(const std::array<std::string, kPlaceholders.size()>& values) const;

  std::vector<Piece> pieces_;
  BodyKind kind_;
  bool default_;  // no template: the default body
};

// The kind of the content type `contentType` names ("application/json",
// "application/x-www-form-urlencoded" or "text/plain", in any case), or
// nothing.
std::optional<BodyKind> BodyKindOf(std::string_view contentType);

// What keeps `body` and `contentType` from making a webhook's body, or
// nothing: for the configuration's error line.
std::optional<std::string> WebhookBodyProblem(const std::string& body,
                                              const std::string& contentType);

// `limit` is none: what the body takes is the operator's to know.
std::unique_ptr<Channel> MakeWebhookChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                            const TextLimit& limit);

}  // namespace korvu

#endif  // KORVU_NOTIFY_WEBHOOK_H_
