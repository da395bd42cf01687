#include "korvu/dnspod/reply_decode.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvu {
namespace {

using Json = nlohmann::json;

// Feeds a sink straight from the parser's events, without building a
// document: the parser itself keeps only one bit per open container and never
// recurses, and this handler keeps a counter for containers it skips and a
// frame only for containers the key table names (no deeper than the table),
// so no depth of nesting can exhaust the stack and memory grows only with
// what the sink keeps.
class ReplyHandler {
 public:
  ReplyHandler(std::span<const ReplyKey> keys, ReplySink& sink) : keys_(keys), sink_(sink) {}

  const std::string& error() const { return error_; }

  // The parser's events (nlohmann::json's SAX interface).
  bool null() { return value(Kind::kNull); }
  bool boolean(bool) { return value(Kind::kScalar); }
  bool number_integer(Json::number_integer_t number) {
    integer_ = number;
    return value(Kind::kInteger);
  }
  bool number_unsigned(Json::number_unsigned_t number) {
    unsigned_ = number;
    return value(Kind::kUnsigned);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(Kind::kScalar); }
  bool string(Json::string_t& text) {
    text_ = &text;
    return value(Kind::kText);
  }
  bool binary(Json::binary_t&) { return value(Kind::kScalar); }
  bool start_object(std::size_t) { return value(Kind::kObject); }
  bool start_array(std::size_t) { return value(Kind::kArray); }

  bool key(Json::string_t& name) {
    if (skipDepth_ > 0) return true;
    pending_ = kNone;
    const int parent = frames_.back().key;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (keys_[k].parent == parent && keys_[k].name == name) {
        pending_ = static_cast<int>(k);
        break;
      }
    }
    return true;
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    errorPosition_ = position;
    error_ = "reply is not valid JSON";
    return false;
  }
  // Where the parser found the document invalid, as it counts in the text it
  // was given, when it did.
  std::optional<std::size_t> errorPosition() const { return errorPosition_; }

 private:
  enum class Kind { kNull, kScalar, kInteger, kUnsigned, kText, kObject, kArray };
  static constexpr int kNone = -2;

  // A container being read: the top-level object, an object key's object, a
  // list key's list, or one item of it. `key` is the parent index its named
  // keys carry.
  struct Frame {
    int key;
    bool list;
  };

  bool end() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      frames_.pop_back();
      if (frames_.empty()) done_ = true;
    }
    return true;
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // The key's name as error texts give it: its path from the top or from
  // the list item it lies in, joined with ".".
  std::string pathOf(int k) const {
    std::string path(keys_[k].name);
    for (int p = keys_[k].parent; p != kReplyTop && keys_[p].type == ReplyType::kObject;
         p = keys_[p].parent) {
      path = std::string(keys_[p].name) + "." + path;
    }
    return path;
  }
  bool wrongType(int k, std::string_view expected) {
    return fail("reply key \"" + pathOf(k) + "\" is not " + std::string(expected));
  }

  bool value(Kind kind) {
    const bool container = kind == Kind::kObject || kind == Kind::kArray;
    if (skipDepth_ > 0) {
      if (container) ++skipDepth_;
      return true;
    }
    if (done_) return fail("reply has data after its end");
    if (frames_.empty()) {
      if (kind == Kind::kNull) {
        done_ = true;
        return true;
      }
      if (kind != Kind::kObject) return fail("reply is not a JSON object");
      frames_.push_back({kReplyTop, false});
      return true;
    }
    const Frame frame = frames_.back();
    if (frame.list) {
      if (kind != Kind::kNull && kind != Kind::kObject) {
        return fail("reply has a " + std::string(keys_[frame.key].item) + " that is not an object");
      }
      sink_.AddItem(frame.key);  // a null item is an empty one
      if (kind == Kind::kObject) frames_.push_back({frame.key, false});
      return true;
    }
    return member(kind, container);
  }

  // The value of an object member whose key set pending_.
  bool member(Kind kind, bool container) {
    const int k = pending_;
    if (k == kNone) {
      if (container) skipDepth_ = 1;
      return true;
    }
    if (kind == Kind::kNull) {
      sink_.Reset(k);
      return true;
    }
    switch (keys_[k].type) {
      case ReplyType::kText:
        if (kind != Kind::kText) return wrongType(k, "a text");
        sink_.SetText(k, std::move(*text_));
        return true;
      case ReplyType::kInteger:
        if (kind == Kind::kInteger) {
          sink_.SetInteger(k, integer_);
        } else if (kind == Kind::kUnsigned &&
                   unsigned_ <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
          sink_.SetInteger(k, static_cast<std::int64_t>(unsigned_));
        } else {
          return wrongType(k, "a 64-bit integer");
        }
        return true;
      case ReplyType::kUnsigned:
        if (kind != Kind::kUnsigned) return wrongType(k, "an unsigned 64-bit integer");
        sink_.SetUnsigned(k, unsigned_);
        return true;
      case ReplyType::kTextOrInteger:
        if (kind == Kind::kText) {
          sink_.SetText(k, std::move(*text_));
        } else if (kind == Kind::kInteger) {
          sink_.SetText(k, std::to_string(integer_));
        } else if (kind == Kind::kUnsigned) {
          sink_.SetText(k, std::to_string(unsigned_));
        } else {
          return wrongType(k, "a text or an integer");
        }
        return true;
      case ReplyType::kObject:
        if (kind != Kind::kObject) return wrongType(k, "an object");
        sink_.Reset(k);
        sink_.BeginObject(k);
        frames_.push_back({k, false});
        return true;
      case ReplyType::kObjectList:
        if (kind != Kind::kArray) return wrongType(k, "a list");
        sink_.Reset(k);
        sink_.BeginList(k);
        frames_.push_back({k, true});
        return true;
    }
    return true;
  }

  const std::span<const ReplyKey> keys_;
  ReplySink& sink_;
  std::string error_;
  std::optional<std::size_t> errorPosition_;
  // The containers being read, outermost first; empty before the document
  // and after it (then done_).
  std::vector<Frame> frames_;
  bool done_ = false;
  int pending_ = kNone;  // the key whose value comes next, or kNone
  // The value of the event being handled.
  Json::string_t* text_ = nullptr;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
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

// True when the valid JSON number `number` is an integer that std::int64_t
// or std::uint64_t holds exactly, which the parser reads as it stands.
bool IsExactInteger(std::string_view number) {
  if (number.find_first_of(".eE") != std::string_view::npos) return false;
  const char* end = number.data() + number.size();
  if (number.starts_with('-')) {
    std::int64_t value;
    auto [at, ec] = std::from_chars(number.data(), end, value);
    return ec == std::errc() && at == end;
  }
  std::uint64_t value;
  auto [at, ec] = std::from_chars(number.data(), end, value);
  return ec == std::errc() && at == end;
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

// What the parser is given in place of `body`, never longer, so that it
// accepts every document the JSON grammar does: the parser refuses numbers
// beyond the range of a double (1e400, an integer of 400 digits) and escapes
// of unpaired surrogates ("\ud800"), though the grammar allows both, and one
// such value in a key that nothing reads would fail the whole reply. An
// integer that 64 bits hold stays as it is, so that integer keys read it
// exactly; every other number becomes 0.0 (a number still, and not an
// integer, so an integer key holding one fails as it should, and never
// longer: such a number has at least three bytes). An unpaired surrogate
// becomes U+FFFD, as long as its escape. A run of number bytes that is not
// exactly one number is left alone: the document is invalid there either
// way. Everything the grammar refuses stays refused.
//
// Scans `body` from the start and calls `keep(count)` for the next `count`
// bytes that stay as they are and `replace(count, text)` for the next `count`
// bytes that become `text` (never longer), in order; each call comes only
// after every byte it covers has been read, so the output may overwrite the
// body in place. Stops early when a call returns false.
template <typename Keep, typename Replace>
void ScanForParser(std::string_view body, Keep keep, Replace replace) {
  std::size_t i = 0;
  const std::size_t n = body.size();
  auto copy = [&](std::size_t count) {
    i += count;
    return keep(count);
  };
  while (i < n) {
    const char c = body[i];
    if (c == '"') {
      if (!copy(1)) return;
      while (i < n && body[i] != '"') {
        if (body[i] != '\\' || i + 1 >= n) {
          if (!copy(1)) return;
          continue;
        }
        if (body[i + 1] != 'u') {
          if (!copy(2)) return;
          continue;
        }
        const std::string_view rest = body.substr(i + 2);
        const int unit = Hex4(rest);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        const bool paired = high && rest.size() >= 10 && rest[4] == '\\' && rest[5] == 'u' &&
                            Hex4(rest.substr(6)) >= 0xDC00 && Hex4(rest.substr(6)) <= 0xDFFF;
        bool more;
        if (paired) {
          more = copy(12);
        } else if (high || low) {
          i += 6;
          more = replace(6, std::string_view("\\ufffd"));
        } else {
          more = copy(2);  // the four digits (or what stands there) follow as they are
        }
        if (!more) return;
      }
      if (i < n && !copy(1)) return;
      continue;
    }
    if (IsNumberByte(c)) {
      // The whole run of bytes that can stand in a number: when it is one
      // valid number it is kept or becomes 0.0; otherwise it is invalid
      // there and stays as it is, whole, so that no part of it turns into a
      // number of its own ("1-2" or "--5" must not read as valid).
      std::size_t run = 1;
      while (i + run < n && IsNumberByte(body[i + run])) ++run;
      const std::string_view number = body.substr(i, run);
      if (NumberLength(number) != run || IsExactInteger(number)) {
        if (!copy(run)) return;
      } else {
        i += run;
        if (!replace(run, std::string_view("0.0"))) return;
      }
      continue;
    }
    if (!copy(1)) return;
  }
}

// Rewrites `body` in place into what the parser is given (ScanForParser).
void NormaliseForParser(std::string& body) {
  char* const data = body.data();
  std::size_t in = 0, out = 0;
  ScanForParser(
      body,
      [&](std::size_t count) {
        if (out != in) std::memmove(data + out, data + in, count);
        in += count;
        out += count;
        return true;
      },
      [&](std::size_t count, std::string_view text) {
        std::memcpy(data + out, text.data(), text.size());
        in += count;
        out += text.size();
        return true;
      });
  body.resize(out);
}

// The offset in `body` of the byte at `offset` in its normalised copy: error
// positions name a byte of what was received. A byte inside a replacement
// maps into what it replaced, its last byte to the last replaced byte.
std::size_t BodyOffset(std::string_view body, std::size_t offset) {
  std::size_t in = 0, out = 0;
  bool found = false;
  ScanForParser(
      body,
      [&](std::size_t count) {
        if (offset < out + count) {
          in += offset - out;
          found = true;
          return false;
        }
        in += count;
        out += count;
        return true;
      },
      [&](std::size_t count, std::string_view text) {
        if (offset < out + text.size()) {
          // The parser stops inside a replacement only at its last byte,
          // having read the whole valid token: that is the original's last.
          const std::size_t at = offset - out;
          in += at + 1 == text.size() ? count - 1 : at;
          found = true;
          return false;
        }
        in += count;
        out += text.size();
        return true;
      });
  return found ? in : in + (offset - out);
}

}  // namespace

Error DecodeReply(std::string_view body, std::span<const ReplyKey> keys, ReplySink& sink) {
  // The parser takes a NUL byte for the end of the input, which would accept
  // "{}" followed by a NUL and anything at all. A NUL is never valid JSON
  // (inside a text it must be written \u0000), so refuse it first.
  if (body.find('\0') != std::string_view::npos) {
    return Error("reply is not valid JSON (NUL byte)");
  }
  ReplyHandler handler(keys, sink);
  try {
    std::string text(body);
    NormaliseForParser(text);
    // The iterator form reads exactly the text's bytes. Strict mode rejects
    // anything after the document but white space.
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &handler,
                         Json::input_format_t::json, /*strict=*/true)) {
      if (std::optional<std::size_t> position = handler.errorPosition()) {
        // The parser counts the bytes it has read, the offending one
        // included: its offset is one less.
        const std::size_t offset = *position > 0 ? *position - 1 : 0;
        return Error("reply is not valid JSON (at byte " +
                     std::to_string(BodyOffset(body, offset) + 1) + ")");
      }
      return Error(handler.error().empty() ? "reply is not valid JSON" : handler.error());
    }
  } catch (const std::bad_alloc&) {
    return Error("reply too large to decode");
  } catch (const std::exception&) {
    return Error("reply is not valid JSON");
  }
  return Error();
}

}  // namespace korvu
