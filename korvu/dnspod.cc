#include "korvu/dnspod.h"

#include <cstddef>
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

Error Decode(std::string_view body, ReplyHandler::Targets targets) {
  // The parser takes a NUL byte for the end of the input, which would accept
  // "{}" followed by a NUL and anything at all. A NUL is never valid JSON
  // (inside a text it must be written \u0000), so refuse it first.
  if (body.find('\0') != std::string_view::npos) {
    return Error("reply is not valid JSON (NUL byte)");
  }
  ReplyHandler handler(targets);
  try {
    // The iterator form reads exactly the body's bytes: a NUL byte is data,
    // not the end of the input. Strict mode rejects anything after the
    // document but white space.
    if (!Json::sax_parse(body.data(), body.data() + body.size(), &handler,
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

DNSPod::DNSPod(std::string loginToken, std::string apiBaseUrl, HttpSettings http)
    : LoginToken(std::move(loginToken)),
      apiBaseUrl_(std::move(apiBaseUrl)),
      http_(std::move(http)) {}

Form DNSPod::publicRequest() const {
  Form form;
  form["login_token"] = {LoginToken};
  form["format"] = {"json"};
  return form;
}

Error DNSPod::GetRecordList(const std::string& domain) {
  Form form = publicRequest();
  form["domain"] = {domain};
  HttpReply reply = PostFormRequest(apiBaseUrl_ + "/Record.List", form, http_);
  if (reply.error) return reply.error;
  std::expected<korvu::RecordList, Error> list = DecodeRecordList(reply.body);
  if (!list) return list.error();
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

Error DNSPod::SetDdnsRecord(const std::string& domain, const std::string& subDomain,
                            const std::string& address) {
  if (Error error = GetRecordList(domain)) return error;
  // The entry most recently stored for the domain: this call's own reply or
  // that of an overlapping call for the same domain, a successful listing
  // either way.
  std::shared_ptr<const korvu::RecordList> list = cachedRecordList(domain);
  if (!list) return Error("record not found");

  const RecordInfo* found = nullptr;
  for (const RecordInfo& record : list->Records) {
    if (record.Name == subDomain && record.Type == "A") {
      found = &record;
      break;
    }
  }
  if (!found || found->Id.empty()) return Error("record not found");
  if (found->Value == address) return Error();

  Form form = publicRequest();
  form["domain"] = {domain};
  form["record_id"] = {found->Id};
  form["sub_domain"] = {subDomain};
  form["record_line"] = {found->Line};
  form["value"] = {address};
  list.reset();

  HttpReply reply = PostFormRequest(apiBaseUrl_ + "/Record.Ddns", form, http_);
  if (reply.error) return reply.error;
  std::expected<DdnsReply, Error> ddns = DecodeDdnsReply(reply.body);
  if (!ddns) return ddns.error();
  if (!IsSuccess(ddns->Status.Code)) return Error("update record error");
  return Error();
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

std::string DNSPod::redactToken(std::string message) const {
  auto mask = [&message](std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "***");
    }
  };
  mask(LoginToken);
  // The part after the first comma is the secret; the id before it is not.
  std::size_t comma = LoginToken.find(',');
  if (comma != std::string::npos) mask(std::string_view(LoginToken).substr(comma + 1));
  return message;
}

}  // namespace korvu
