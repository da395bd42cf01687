#include "korvu/notify/webhook.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace korvu {
namespace {

using Json = nlohmann::ordered_json;

// A value for every placeholder at the start-up check: a quote, a backslash
// and a line feed, which a JSON string must escape and which no JSON value
// outside a string may hold.
constexpr char kSample[] = "sample \"\\\n value";

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// `value` as the contents of a JSON string; bytes that are not UTF-8 become
// U+FFFD, so that the body stays valid JSON.
std::string JsonContents(const std::string& value) {
  const std::string quoted = Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string Escaped(const std::string& value, BodyKind kind) {
  switch (kind) {
    case BodyKind::kJson:
      return JsonContents(value);
    case BodyKind::kForm:
      return channel_detail::FormEscape(value);
    case BodyKind::kText:
      break;
  }
  return value;
}

const char* ContentTypeHeader(BodyKind kind) {
  switch (kind) {
    case BodyKind::kJson:
      return "application/json";
    case BodyKind::kForm:
      return "application/x-www-form-urlencoded";
    case BodyKind::kText:
      break;
  }
  return "text/plain; charset=utf-8";
}

class WebhookChannel : public Channel {
 public:
  WebhookChannel(const NotifyConfig& config, BodyTemplate body, BodyKind kind,
                 const ChannelSeams& seams)
      : url_(config.Url), body_(std::move(body)), kind_(kind), http_(seams.http) {}

  Error Deliver(const Message& message) override {
    HttpReply reply =
        channel_detail::Post(url_, body_.Render(message), ContentTypeHeader(kind_), "", http_);
    return channel_detail::CheckReply(reply, "", 0);
  }

 private:
  const std::string url_;  // may hold a key in its path or query
  const BodyTemplate body_;
  const BodyKind kind_;
  const HttpSettings http_;
};

}  // namespace

std::optional<BodyKind> BodyKindOf(std::string_view contentType) {
  const std::string lower = channel_detail::AsciiLower(contentType);
  if (lower == "application/json") return BodyKind::kJson;
  if (lower == "application/x-www-form-urlencoded") return BodyKind::kForm;
  if (lower == "text/plain") return BodyKind::kText;
  return std::nullopt;
}

std::expected<BodyTemplate, std::string> BodyTemplate::Parse(std::string_view text, BodyKind kind) {
  if (text.empty()) return BodyTemplate({}, kind, true);
  std::vector<Piece> pieces;
  std::string literal;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i + 1;
    if (text[i] == '{' && end < text.size() && IsNameStart(text[end])) {
      while (end < text.size() && IsNameChar(text[end])) ++end;
      if (end < text.size() && text[end] == '}') {
        const std::string_view name = text.substr(i + 1, end - i - 1);
        const std::size_t index = PlaceholderIndex(name);
        if (index == kPlaceholders.size()) {
          return std::unexpected("unknown placeholder {" + std::string(name) + "}");
        }
        if (!literal.empty()) pieces.push_back({std::exchange(literal, {}), -1});
        pieces.push_back({{}, static_cast<int>(index)});
        i = end + 1;
        continue;
      }
    }
    literal += text[i];
    ++i;
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), -1});
  BodyTemplate parsed(std::move(pieces), kind, false);
  if (kind == BodyKind::kJson) {
    std::array<std::string, kPlaceholders.size()> samples;
    samples.fill(kSample);
    if (!Json::accept(parsed.render(samples))) {
      return std::unexpected(
          "not valid JSON once its placeholders are filled in (each belongs inside a "
          "\"string\")");
    }
  }
  return parsed;
}

std::string BodyTemplate::render(
    const std::array<std::string, kPlaceholders.size()>& values) const {
  if (default_) {
    switch (kind_) {
      case BodyKind::kJson: {
        Json object = Json::object();
        for (std::size_t k = 0; k < kPlaceholders.size(); ++k) {
          object[std::string(kPlaceholders[k])] = values[k];
        }
        return object.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
      case BodyKind::kForm: {
        std::string form;
        for (std::size_t k = 0; k < kPlaceholders.size(); ++k) {
          if (!form.empty()) form += '&';
          form += std::string(kPlaceholders[k]) + "=" + channel_detail::FormEscape(values[k]);
        }
        return form;
      }
      case BodyKind::kText:
        return values[PlaceholderIndex("text")];
    }
  }
  std::string body;
  for (const Piece& piece : pieces_) {
    body += piece.placeholder < 0 ? piece.text : Escaped(values[piece.placeholder], kind_);
  }
  return body;
}

std::string BodyTemplate::Render(const Message& message) const {
  return render(PlaceholderValues(message));
}

std::optional<std::string> WebhookBodyProblem(const std::string& body,
                                              const std::string& contentType) {
  std::optional<BodyKind> kind = BodyKindOf(contentType);
  if (!kind) return std::nullopt;  // the content type's own problem
  std::expected<BodyTemplate, std::string> parsed = BodyTemplate::Parse(body, *kind);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

std::unique_ptr<Channel> MakeWebhookChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                            const TextLimit& /*limit*/) {
  const BodyKind kind = BodyKindOf(config.ContentType).value_or(BodyKind::kJson);
  std::expected<BodyTemplate, std::string> body = BodyTemplate::Parse(config.Body, kind);
  if (!body) body = BodyTemplate::Parse("", kind);  // never: the configuration was checked
  return std::make_unique<WebhookChannel>(config, std::move(*body), kind, seams);
}

}  // namespace korvu
