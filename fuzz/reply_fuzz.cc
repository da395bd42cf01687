// Fuzz target for the provider's replies: arbitrary bytes through the
// decoders, the Record.List and the Record.Ddns one (which Record.Modify's
// shares), and the Record.Create one. Both directions hold: a
// body that this harness's own JSON grammar accepts is accepted exactly when
// the keys that the decoder names hold their types (with the status code the
// harness reads itself), and an accepted body is one JSON document without a
// NUL byte whose top level is an object or null. What is kept is never larger
// than the body; the Record.Ddns decoder accepts whatever the Record.List
// decoder accepts and reads the same status code; a decoded reply written out
// as JSON decodes to itself.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvu/dnspod/dnspod.h"

#include "fuzz/fuzz_check.h"

namespace {

std::size_t KeptBytes(const korvu::RecordList& list) {
  std::size_t n =
      list.Status.Code.size() + list.Status.Message.size() + list.Status.CreatedAt.size();
  for (const korvu::RecordInfo& r : list.Records) {
    for (const std::string* text :
         {&r.Id, &r.Ttl, &r.Value, &r.Enabled, &r.Status, &r.UpdatedOn, &r.Name, &r.Line, &r.LineId,
          &r.Type, &r.MonitorStatus, &r.Remark, &r.UseAqb, &r.Mx, &r.Weight}) {
      n += text->size();
    }
  }
  return n;
}

nlohmann::json ToJson(const korvu::RecordList& list) {
  nlohmann::json records = nlohmann::json::array();
  for (const korvu::RecordInfo& r : list.Records) {
    records.push_back({{"weight", r.Weight},
                       {"id", r.Id},
                       {"ttl", r.Ttl},
                       {"value", r.Value},
                       {"enabled", r.Enabled},
                       {"status", r.Status},
                       {"updated_on", r.UpdatedOn},
                       {"name", r.Name},
                       {"line", r.Line},
                       {"line_id", r.LineId},
                       {"type", r.Type},
                       {"monitor_status", r.MonitorStatus},
                       {"remark", r.Remark},
                       {"use_aqb", r.UseAqb},
                       {"mx", r.Mx}});
  }
  nlohmann::json reply = {{"status",
                           {{"code", list.Status.Code},
                            {"message", list.Status.Message},
                            {"created_at", list.Status.CreatedAt}}},
                          {"info", {{"record_total", list.RecordTotal}}}};
  if (list.HasRecords) reply["records"] = records;
  return reply;
}

// Two decodings agree: the same reply, or both failed with the same text.
template <typename T>
bool Same(const std::expected<T, korvu::Error>& a, const std::expected<T, korvu::Error>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().message() == b.error().message();
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto tail = [&](std::size_t k) { return i + k < s.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if ((b == 0xE0 && byte(1) < 0xA0) || (b == 0xED && byte(1) >= 0xA0)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if ((b == 0xF0 && byte(1) < 0x90) || (b == 0xF4 && byte(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// Appends the UTF-8 form of `code` to `out`.
void AppendUtf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The keys the decoders name, as this harness knows them.
constexpr std::string_view kRecordKeys[] = {
    "id",   "ttl",     "value", "enabled",        "status", "updated_on", "name",
    "line", "line_id", "type",  "monitor_status", "remark", "use_aqb",    "mx"};

// JSON's grammar (RFC 8259), checked here apart from the decoder's parser:
// numbers of any size and escapes of lone surrogates are grammar like any
// other, strings must be UTF-8, and a leading byte-order mark may be ignored
// (as the decoder's parser does). Nesting deeper than kMaxDepth is not
// followed: `deep` tells so, and the text is then taken as it stands.
// Along the way it checks the types of the keys that a decoder names (those
// of Record.List, or with `ddns` those of Record.Ddns) into `typesOk`, and
// reads the status code as the decoder must: the text of the last "status"
// object's last "code", a lone surrogate escape as U+FFFD.
class Grammar {
 public:
  static constexpr int kMaxDepth = 1000;

  explicit Grammar(bool ddns = false) : ddns_(ddns) {}

  bool Accept(std::string_view text) {
    s_ = text;
    i_ = s_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (!Value(0, Role::kTop)) return deep;
    Space();
    return i_ == s_.size();
  }
  bool deep = false;
  bool typesOk = true;
  std::string code;

 private:
  // What a value is to the decoder.
  enum class Role { kTop, kStatus, kInfo, kRecords, kRecord, kCode, kText, kTextOrInteger, kOther };

  bool More() const { return i_ < s_.size(); }
  bool Digit() const { return More() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void Space() {
    while (More() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Number() {
    if (More() && s_[i_] == '-') ++i_;
    if (More() && s_[i_] == '0') {
      ++i_;
    } else if (Digit()) {
      while (Digit()) ++i_;
    } else {
      return false;
    }
    if (More() && s_[i_] == '.') {
      ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    if (More() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (More() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    return true;
  }
  // Whether a number as JSON writes it reads as a 64-bit integer, signed or
  // not: no fraction or exponent, from -2^63 to 2^64-1 (beyond, the
  // decoder's parser takes it as a float).
  static bool IntegerToken(std::string_view number) {
    if (number.find_first_of(".eE") != std::string_view::npos) return false;
    const bool negative = number.starts_with('-');
    const std::string_view digits = number.substr(negative ? 1 : 0);
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() != limit.size()) return digits.size() < limit.size();
    return digits <= limit;
  }
  // The four hexadecimal digits at i_, or -1.
  int Hex4() {
    int value = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (!More() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return -1;
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_])));
      value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
  }
  // A string; its text, unescaped, goes to `out` when given.
  bool String(std::string* out = nullptr) {
    std::string text;
    int pendingHigh = -1;  // a high surrogate not yet paired
    auto flushHigh = [&] {
      if (pendingHigh >= 0) AppendUtf8(0xFFFD, text);
      pendingHigh = -1;
    };
    ++i_;  // the opening quote
    while (More()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        flushHigh();
        if (out) *out = std::move(text);
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          const int unit = Hex4();
          if (unit < 0) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh >= 0) {
            AppendUtf8(0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00), text);
            pendingHigh = -1;
            continue;
          }
          flushHigh();
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            pendingHigh = unit;
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            AppendUtf8(0xFFFD, text);
          } else {
            AppendUtf8(static_cast<std::uint32_t>(unit), text);
          }
          continue;
        }
        const std::size_t simple = std::string_view("\"\\/bfnrt").find(e);
        if (simple == std::string_view::npos) return false;
        flushHigh();
        text += "\"\\/\b\f\n\r\t"[simple];
        continue;
      }
      const std::size_t length = Utf8Length(s_, i_);
      if (length == 0) return false;
      flushHigh();
      text.append(s_, i_, length);
      i_ += length;
    }
    return false;
  }
  // The role of the value of `key` in a container of role `role`.
  Role Child(Role role, const std::string& key) const {
    switch (role) {
      case Role::kTop:
        if (key == "status") return Role::kStatus;
        if (key == "records" && !ddns_) return Role::kRecords;
        if (key == "info" && !ddns_) return Role::kInfo;
        return Role::kOther;
      case Role::kInfo:
        return key == "record_total" ? Role::kTextOrInteger : Role::kOther;
      case Role::kStatus:
        if (key == "code") return Role::kCode;
        if ((key == "message" || key == "created_at") && !ddns_) return Role::kText;
        return Role::kOther;
      case Role::kRecords:
        return Role::kRecord;
      case Role::kRecord:
        for (std::string_view name : kRecordKeys) {
          if (key == name) return Role::kText;
        }
        return key == "weight" ? Role::kTextOrInteger : Role::kOther;
      default:
        return Role::kOther;
    }
  }
  // Notes whether a value starting with `c` has a type that `role` allows.
  void CheckType(Role role, char c) {
    const bool null = c == 'n';
    bool ok = true;
    switch (role) {
      case Role::kTop:
      case Role::kInfo:
      case Role::kRecord:
        ok = null || c == '{';
        break;
      case Role::kStatus:
        ok = null || c == '{';
        code.clear();  // a repeated status replaces the earlier one whole
        break;
      case Role::kRecords:
        ok = null || c == '[';
        break;
      case Role::kCode:
        if (null) code.clear();
        [[fallthrough]];
      case Role::kText:
        ok = null || c == '"';
        break;
      case Role::kTextOrInteger:
        // A number is checked once read (IntegerToken).
        ok = null || c == '"' || c == '-' || (c >= '0' && c <= '9');
        break;
      case Role::kOther:
        break;
    }
    if (!ok) typesOk = false;
  }
  bool Value(int depth, Role role) {
    if (depth > kMaxDepth) {
      deep = true;
      return false;
    }
    Space();
    if (!More()) return false;
    const char c = s_[i_];
    CheckType(role, c);
    if (c == '"') return String(role == Role::kCode ? &code : nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i_;
      if (!Number()) return false;
      if (role == Role::kTextOrInteger && !IntegerToken(s_.substr(start, i_ - start))) {
        typesOk = false;
      }
      return true;
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      Space();
      if (More() && s_[i_] == close) {
        ++i_;
        return true;
      }
      for (;;) {
        Role child = Child(role, "");
        if (c == '{') {
          Space();
          std::string key;
          if (!More() || s_[i_] != '"' || !String(&key)) return false;
          child = Child(role, key);
          Space();
          if (!More() || s_[i_] != ':') return false;
          ++i_;
        }
        if (!Value(depth + 1, child)) return false;
        Space();
        if (More() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (More() && s_[i_] == close) {
          ++i_;
          return true;
        }
        return false;
      }
    }
    return Word("true") || Word("false") || Word("null");
  }

  const bool ddns_;
  std::string_view s_;
  std::size_t i_ = 0;
};

// An error that names a byte names one of the body (or the end after it).
void CheckErrorPosition(const korvu::Error& error, std::string_view body) {
  const std::string& text = error.message();
  const std::size_t at = text.find("(at byte ");
  if (at == std::string::npos) return;
  const std::size_t byte = std::stoull(text.substr(at + 9));
  FUZZ_CHECK(byte >= 1 && byte <= body.size() + 1);
}

void CheckAcceptedBody(std::string_view body) {
  FUZZ_CHECK(body.find('\0') == std::string_view::npos);
  FUZZ_CHECK(Grammar().Accept(body));
  std::size_t start = body.find_first_not_of(" \t\r\n", body.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  FUZZ_CHECK(start != std::string_view::npos && (body[start] == '{' || body[start] == 'n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto ddns = korvu::DecodeDdnsReply(body);
  if (ddns) {
    CheckAcceptedBody(body);
    FUZZ_CHECK(ddns->Status.Code.size() <= body.size());
  }
  FUZZ_CHECK(Same(korvu::DecodeDdnsReply(body), ddns));
  // A Record.Modify reply is read as a Record.Ddns one.
  FUZZ_CHECK(Same(korvu::DecodeModifyReply(body), ddns));
  // A Record.Create reply reads the new record's id as well: what it accepts
  // the Record.Ddns decoder accepts, with the same status code.
  const auto created = korvu::DecodeCreateReply(body);
  if (created) {
    FUZZ_CHECK(ddns && ddns->Status.Code == created->Status.Code);
    FUZZ_CHECK(created->RecordId.size() <= body.size());
  }
  const auto list = korvu::DecodeRecordList(body);

  // The other direction: what the grammar accepts, the decoders accept
  // exactly when their keys hold their types.
  Grammar listGrammar, ddnsGrammar(/*ddns=*/true);
  const bool valid = listGrammar.Accept(body);
  FUZZ_CHECK(ddnsGrammar.Accept(body) == valid);
  if (!listGrammar.deep) {
    FUZZ_CHECK(list.has_value() == (valid && listGrammar.typesOk));
    FUZZ_CHECK(ddns.has_value() == (valid && ddnsGrammar.typesOk));
    if (ddns) FUZZ_CHECK(ddns->Status.Code == ddnsGrammar.code);
  }

  if (!ddns) CheckErrorPosition(ddns.error(), body);
  if (!list) {
    CheckErrorPosition(list.error(), body);
    return 0;
  }
  CheckAcceptedBody(body);
  FUZZ_CHECK(KeptBytes(*list) <= body.size());
  FUZZ_CHECK(list->Records.size() <= body.size() / 2);  // each at least "{}"
  FUZZ_CHECK(ddns && ddns->Status.Code == list->Status.Code);
  FUZZ_CHECK(Same(korvu::DecodeRecordList(body), list));

  // Strict: every kept text must be valid UTF-8, or dump() throws.
  bool validUtf8 = true;
  std::string written;
  try {
    written = ToJson(*list).dump();
  } catch (const nlohmann::json::exception&) {
    validUtf8 = false;
  }
  FUZZ_CHECK(validUtf8);
  FUZZ_CHECK(Same(korvu::DecodeRecordList(written), list));
  return 0;
}
