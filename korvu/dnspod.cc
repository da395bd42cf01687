#include "korvu/dnspod.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

namespace korvu {
namespace {

using Json = nlohmann::json;

// The provider's success code. Anything else, " 1", "01" or "1 " included,
// is a failure.
bool IsSuccess(const std::string& code) { return code == "1"; }

// Codes by which the provider refuses the login itself, whatever the call:
// login failed, logins banned, account locked, login refused from this
// region, API use over the limit. Asking again soon only makes things worse.
bool IsRefusal(const std::string& code) {
  return code == "-1" || code == "-8" || code == "83" || code == "85" || code == "-2";
}

constexpr std::chrono::steady_clock::duration kFirstPause = std::chrono::minutes(5);
constexpr std::chrono::steady_clock::duration kLongestPause = std::chrono::hours(1);

// The keys of one record and the fields they fill.
struct RecordKey {
  std::string_view key;
  std::string RecordInfo::*field;
};
constexpr RecordKey kRecordKeys[] = {
    {"id", &RecordInfo::Id},
    {"ttl", &RecordInfo::Ttl},
    {"value", &RecordInfo::Value},
    {"enabled", &RecordInfo::Enabled},
    {"status", &RecordInfo::Status},
    {"updated_on", &RecordInfo::UpdatedOn},
    {"name", &RecordInfo::Name},
    {"line", &RecordInfo::Line},
    {"line_id", &RecordInfo::LineId},
    {"type", &RecordInfo::Type},
    {"monitor_status", &RecordInfo::MonitorStatus},
    {"remark", &RecordInfo::Remark},
    {"use_aqb", &RecordInfo::UseAqb},
    {"mx", &RecordInfo::Mx},
};

// Fills a reply straight from the parser's events, without building a
// document: the parser itself keeps only one bit per open container and never
// recurses, and this handler keeps a counter for containers it skips, so no
// depth of nesting can exhaust the stack and memory grows only with what the
// reply types keep. Error texts name the offending key but never quote the
// body.
class ReplyHandler {
 public:
  // Where the decoded fields go; a null target is not read.
  struct Targets {
    std::string* code = nullptr;
    std::string* message = nullptr;
    std::string* createdAt = nullptr;
    std::vector<RecordInfo>* records = nullptr;
  };

  explicit ReplyHandler(Targets targets) : t_(targets) {}

  const std::string& error() const { return error_; }

  // The parser's events (nlohmann::json's SAX interface).
  bool null() { return value(Kind::kNull, nullptr); }
  bool boolean(bool) { return value(Kind::kScalar, nullptr); }
  bool number_integer(Json::number_integer_t) { return value(Kind::kScalar, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return value(Kind::kScalar, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return value(Kind::kScalar, nullptr);
  }
  bool string(Json::string_t& text) { return value(Kind::kText, &text); }
  bool binary(Json::binary_t&) { return value(Kind::kScalar, nullptr); }
  bool start_object(std::size_t) { return value(Kind::kObject, nullptr); }
  bool start_array(std::size_t) { return value(Kind::kArray, nullptr); }

  bool key(Json::string_t& name) {
    if (skipDepth_ > 0) return true;
    slot_ = Slot::kIgnore;
    switch (where_) {
      case Where::kRoot:
        if (name == "status" && t_.code) {
          slot_ = Slot::kStatus;
        } else if (name == "records" && t_.records) {
          slot_ = Slot::kRecords;
        }
        break;
      case Where::kStatus:
        if (name == "code") {
          setText(t_.code, "status.code");
        } else if (name == "message") {
          setText(t_.message, "status.message");
        } else if (name == "created_at") {
          setText(t_.createdAt, "status.created_at");
        }
        break;
      case Where::kRecord:
        for (const RecordKey& k : kRecordKeys) {
          if (name == k.key) {
            setText(&(t_.records->back().*k.field), k.key);
            break;
          }
        }
        break;
      default:
        break;
    }
    return true;
  }

  bool end_object() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (where_ == Where::kRoot) {
      where_ = Where::kDone;
    } else if (where_ == Where::kStatus) {
      where_ = Where::kRoot;
    } else if (where_ == Where::kRecord) {
      where_ = Where::kRecords;
    }
    return true;
  }

  bool end_array() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (where_ == Where::kRecords) {
      where_ = Where::kRoot;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_ = "reply is not valid JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  enum class Kind { kNull, kScalar, kText, kObject, kArray };
  // The container being filled: the document itself (before its first
  // event), the reply object, its status object, the record list, one record.
  enum class Where { kTop, kRoot, kStatus, kRecords, kRecord, kDone };
  // What the value after the last key fills.
  enum class Slot { kIgnore, kStatus, kRecords, kText };

  void setText(std::string* target, std::string_view name) {
    if (!target) return;
    slot_ = Slot::kText;
    text_ = target;
    keyName_ = name;
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool wrongType(std::string_view name, std::string_view expected) {
    return fail("reply key \"" + std::string(name) + "\" is not " + std::string(expected));
  }

  bool value(Kind kind, Json::string_t* text) {
    bool container = kind == Kind::kObject || kind == Kind::kArray;
    if (skipDepth_ > 0) {
      if (container) ++skipDepth_;
      return true;
    }
    switch (where_) {
      case Where::kTop:
        if (kind == Kind::kNull) {
          where_ = Where::kDone;
          return true;
        }
        if (kind == Kind::kObject) {
          where_ = Where::kRoot;
          return true;
        }
        return fail("reply is not a JSON object");
      case Where::kRecords:
        if (kind == Kind::kNull) {
          t_.records->emplace_back();  // a null record is an empty one
          return true;
        }
        if (kind == Kind::kObject) {
          t_.records->emplace_back();
          where_ = Where::kRecord;
          return true;
        }
        return fail("reply has a record that is not an object");
      case Where::kRoot:
      case Where::kStatus:
      case Where::kRecord:
        return member(kind, text, container);
      case Where::kDone:
        break;
    }
    return fail("reply has data after its end");
  }

  // The value of an object member whose key set slot_.
  bool member(Kind kind, Json::string_t* text, bool container) {
    switch (slot_) {
      case Slot::kIgnore:
        if (container) skipDepth_ = 1;
        return true;
      case Slot::kText:
        if (kind == Kind::kText) {
          *text_ = std::move(*text);
        } else if (kind == Kind::kNull) {
          text_->clear();
        } else {
          return wrongType(keyName_, "a text");
        }
        return true;
      case Slot::kStatus:
        if (kind != Kind::kNull && kind != Kind::kObject) return wrongType("status", "an object");
        // A repeated key replaces what an earlier one set.
        for (std::string* field : {t_.code, t_.message, t_.createdAt}) {
          if (field) field->clear();
        }
        if (kind == Kind::kObject) where_ = Where::kStatus;
        return true;
      case Slot::kRecords:
        if (kind != Kind::kNull && kind != Kind::kArray) return wrongType("records", "a list");
        t_.records->clear();
        if (kind == Kind::kArray) where_ = Where::kRecords;
        return true;
    }
    return true;
  }

  Targets t_;
  std::string error_;
  Where where_ = Where::kTop;
  Slot slot_ = Slot::kIgnore;
  std::string* text_ = nullptr;  // the field of a kText slot
  std::string_view keyName_;     // its key, for error texts
  // Open containers inside a value that nothing reads; while non-zero every
  // event only moves this count.
  std::size_t skipDepth_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A byte that can stand inside a JSON number.
bool IsNumberByte(char c) {
  return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Length of the JSON number that `text` begins with, the longest one the
// grammar allows: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; 0 for none.
std::size_t NumberLength(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i + 1 < text.size() && text[i] == '.' && IsDigit(text[i + 1])) {
    ++i;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t mark = i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) i = mark;
  }
  return i;
}

// The value of the four hexadecimal digits at `text`, or -1.
int Hex4(std::string_view text) {
  if (text.size() < 4) return -1;
  int value = 0;
  for (char c : text.substr(0, 4)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Rewrites `body` in place, never longer, so that the parser accepts every
// document the JSON grammar does: the parser refuses numbers beyond the range
// of a double (1e400, an integer of 400 digits) and escapes of unpaired
// surrogates ("\ud800"), though the grammar allows both, and one such value
// in a key that nothing reads would fail the whole reply. No reply field that
// korvu reads is a number, so every number becomes 0 (a number still, so a
// listed key holding one fails as before), and an unpaired surrogate becomes
// U+FFFD. A run of number bytes that is not exactly one number is left
// alone: the document is invalid there either way. Everything the grammar
// refuses stays refused.
void NormaliseForParser(std::string& body) {
  std::size_t out = 0;
  std::size_t i = 0;
  const std::size_t n = body.size();
  auto copy = [&](std::size_t count) {
    if (out != i) std::memmove(body.data() + out, body.data() + i, count);
    out += count;
    i += count;
  };
  while (i < n) {
    const char c = body[i];
    if (c == '"') {
      copy(1);
      while (i < n && body[i] != '"') {
        if (body[i] != '\\' || i + 1 >= n) {
          copy(1);
          continue;
        }
        if (body[i + 1] != 'u') {
          copy(2);
          continue;
        }
        const std::string_view rest(body.data() + i + 2, n - i - 2);
        const int unit = Hex4(rest);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        const bool paired = high && rest.size() >= 10 && rest[4] == '\\' && rest[5] == 'u' &&
                            Hex4(rest.substr(6)) >= 0xDC00 && Hex4(rest.substr(6)) <= 0xDFFF;
        if (paired) {
          copy(12);
        } else if (high || low) {
          std::memcpy(body.data() + out, "\\ufffd", 6);
          out += 6;
          i += 6;
        } else {
          copy(2);  // the four digits (or what stands there) follow as they are
        }
      }
      if (i < n) copy(1);
      continue;
    }
    if (IsNumberByte(c)) {
      // The whole run of bytes that can stand in a number: when it is one
      // valid number it becomes 0; otherwise it is invalid there and stays
      // as it is, whole, so that no part of it turns into a number of its
      // own ("1-2" or "--5" must not read as valid).
      std::size_t run = 1;
      while (i + run < n && IsNumberByte(body[i + run])) ++run;
      if (NumberLength(std::string_view(body).substr(i, run)) == run) {
        body[out++] = '0';
        i += run;
      } else {
        copy(run);
      }
      continue;
    }
    copy(1);
  }
  body.resize(out);
}

Error Decode(std::string_view body, ReplyHandler::Targets targets) {
  // The parser takes a NUL byte for the end of the input, which would accept
  // "{}" followed by a NUL and anything at all. A NUL is never valid JSON
  // (inside a text it must be written \u0000), so refuse it first.
  if (body.find('\0') != std::string_view::npos) {
    return Error("reply is not valid JSON (NUL byte)");
  }
  ReplyHandler handler(targets);
  try {
    std::string text(body);
    NormaliseForParser(text);
    // The iterator form reads exactly the text's bytes. Strict mode rejects
    // anything after the document but white space.
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &handler,
                         Json::input_format_t::json, /*strict=*/true)) {
      return Error(handler.error().empty() ? "reply is not valid JSON" : handler.error());
    }
  } catch (const std::bad_alloc&) {
    return Error("reply too large to decode");
  } catch (const std::exception&) {
    return Error("reply is not valid JSON");
  }
  return Error();
}

}  // namespace

std::expected<RecordList, Error> DecodeRecordList(std::string_view body) {
  RecordList list;
  Error error = Decode(body, {.code = &list.Status.Code,
                              .message = &list.Status.Message,
                              .createdAt = &list.Status.CreatedAt,
                              .records = &list.Records});
  if (error) return std::unexpected(std::move(error));
  return list;
}

std::expected<DdnsReply, Error> DecodeDdnsReply(std::string_view body) {
  DdnsReply reply;
  Error error = Decode(body, {.code = &reply.Status.Code});
  if (error) return std::unexpected(std::move(error));
  return reply;
}

DNSPod::DNSPod(std::string loginToken, std::string apiBaseUrl, HttpSettings http, Clock now)
    : LoginToken(std::move(loginToken)),
      apiBaseUrl_(std::move(apiBaseUrl)),
      http_(std::move(http)),
      now_(std::move(now)) {}

Error DNSPod::checkPause() const {
  std::lock_guard<std::mutex> lock(pauseMutex_);
  if (pause_ != std::chrono::steady_clock::duration::zero() && now_() < pausedUntil_) {
    return Error("paused after the provider refused the login");
  }
  return Error();
}

void DNSPod::notePause(const std::string& code) {
  std::lock_guard<std::mutex> lock(pauseMutex_);
  if (IsSuccess(code)) {
    pause_ = std::chrono::steady_clock::duration::zero();
    return;
  }
  if (!IsRefusal(code)) return;
  const auto now = now_();
  if (code == "-8") {
    pause_ = kLongestPause;
  } else if (pause_ == std::chrono::steady_clock::duration::zero()) {
    pause_ = kFirstPause;
  } else if (now < pausedUntil_) {
    // A request that was under way when the pause began: the pause holds
    // as it is.
    return;
  } else {
    pause_ = std::min(2 * pause_, kLongestPause);
  }
  pausedUntil_ = now + pause_;
}

Form DNSPod::publicRequest() const {
  Form form;
  form["login_token"] = {LoginToken};
  form["format"] = {"json"};
  return form;
}

Error DNSPod::GetRecordList(const std::string& domain) {
  if (Error paused = checkPause()) return paused;
  Form form = publicRequest();
  form["domain"] = {domain};
  HttpReply reply = PostFormRequest(apiBaseUrl_ + "/Record.List", form, http_);
  if (reply.error) return reply.error;
  std::expected<korvu::RecordList, Error> list = DecodeRecordList(reply.body);
  if (!list) return list.error();
  notePause(list->Status.Code);
  if (!IsSuccess(list->Status.Code)) return Error(redactToken(list->Status.Message));

  auto entry = std::make_shared<const korvu::RecordList>(std::move(*list));
  std::shared_ptr<const korvu::RecordList> replaced;
  {
    std::lock_guard<std::mutex> lock(recordListMutex_);
    replaced = std::exchange(RecordList[domain], std::move(entry));
  }
  // `replaced` (perhaps thousands of records) is freed here, outside the lock.
  return Error();
}

std::expected<SetOutcome, Error> DNSPod::SetDdnsRecord(const DomainConfig& entry,
                                                       const std::string& address) {
  const std::string& domain = entry.Domain;
  const std::string& subDomain = entry.Prefix;
  if (Error error = GetRecordList(domain)) return std::unexpected(error);
  // The entry most recently stored for the domain: this call's own reply or
  // that of an overlapping call for the same domain, a successful listing
  // either way.
  std::shared_ptr<const korvu::RecordList> list = cachedRecordList(domain);
  if (!list) return std::unexpected(Error("record not found"));

  const RecordInfo* found = nullptr;
  for (const RecordInfo& record : list->Records) {
    if (record.Name == subDomain && record.Type == RecordTypeName(entry.Type)) {
      found = &record;
      break;
    }
  }
  if (!found || found->Id.empty()) return std::unexpected(Error("record not found"));
  if (found->Value == address) return SetOutcome::kAlreadyHeld;

  Form form = publicRequest();
  form["domain"] = {domain};
  form["record_id"] = {found->Id};
  form["sub_domain"] = {subDomain};
  form["record_line"] = {found->Line};
  form["value"] = {address};
  list.reset();

  // An overlapping call may have been refused since this one listed.
  if (Error paused = checkPause()) return std::unexpected(paused);
  HttpReply reply = PostFormRequest(apiBaseUrl_ + "/Record.Ddns", form, http_);
  if (reply.error) return std::unexpected(reply.error);
  std::expected<DdnsReply, Error> ddns = DecodeDdnsReply(reply.body);
  if (!ddns) return std::unexpected(ddns.error());
  notePause(ddns->Status.Code);
  if (!IsSuccess(ddns->Status.Code)) return std::unexpected(Error("update record error"));
  return SetOutcome::kUpdated;
}

std::shared_ptr<const korvu::RecordList> DNSPod::CachedRecordListForTesting(
    const std::string& domain) const {
  return cachedRecordList(domain);
}

std::shared_ptr<const korvu::RecordList> DNSPod::cachedRecordList(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(recordListMutex_);
  auto it = RecordList.find(domain);
  return it == RecordList.end() ? nullptr : it->second;
}

std::string DNSPod::redactToken(std::string_view message) const {
  // The part after the first comma is the secret; the id before it is not.
  const std::string_view whole = LoginToken;
  const std::size_t comma = whole.find(',');
  const std::string_view secret =
      comma == std::string_view::npos ? std::string_view() : whole.substr(comma + 1);
  // One pass from left to right: the earliest occurrence of either is masked
  // (the whole credential where both start at once) and the scan goes on
  // after it, so a message made of the secret repeated costs time in
  // proportion to its length.
  auto next = [message](std::string_view what, std::size_t from) {
    return what.empty() ? std::string_view::npos : message.find(what, from);
  };
  std::string masked;
  masked.reserve(message.size());
  std::size_t at = 0;
  std::size_t nextWhole = next(whole, 0);
  std::size_t nextSecret = next(secret, 0);
  while (at < message.size()) {
    if (nextWhole != std::string_view::npos && nextWhole < at) nextWhole = next(whole, at);
    if (nextSecret != std::string_view::npos && nextSecret < at) nextSecret = next(secret, at);
    const std::size_t hit = std::min(nextWhole, nextSecret);
    if (hit == std::string_view::npos) break;
    masked.append(message, at, hit - at);
    masked += "***";
    at = hit + (hit == nextWhole ? whole.size() : secret.size());
  }
  if (at < message.size()) masked.append(message, at);
  return masked;
}

}  // namespace korvu
