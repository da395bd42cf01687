// Strict decoding of a provider's JSON replies, shared by every provider
// client: a reply type names the keys it reads (their paths and types), and
// the decoder hands it their values straight from the parser's events.

#ifndef KORVU_DNSPOD_REPLY_DECODE_H_
#define KORVU_DNSPOD_REPLY_DECODE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvu/error.h"

namespace korvu {

// The JSON type a named key must hold (or null).
enum class ReplyType {
  kText,           // a string
  kInteger,        // an integer in the range of std::int64_t, exactly
  kUnsigned,       // an integer in the range of std::uint64_t, exactly
  kTextOrInteger,  // a string, or an integer of either range given as its
                   // decimal text (an id that one reply sends as a text and
                   // another as a number)
  kObject,         // an object whose named keys are those with this key as parent
  kObjectList,     // a list of objects (or nulls), each read as above
};

// One key that a reply type reads.
struct ReplyKey {
  // The index, in the same table, of the object or list key this key lies in;
  // kReplyTop for the top-level object. A key in a list key lies in each of
  // its items.
  int parent;
  // Matched byte for byte against the key as unescaped.
  std::string_view name;
  ReplyType type;
  // For a kObjectList: what one item is, in the error for an item that is not
  // an object ("reply has a <item> that is not an object").
  std::string_view item = {};
};
inline constexpr int kReplyTop = -1;

// Where a reply's values go. `key` is an index into the table passed to
// DecodeReply. Called in the order of the body; calls may precede a failure
// that DecodeReply then returns, so a sink fills only a scratch reply.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // `key` was met holding null or, for an object or list key, any value:
  // what it held before goes (a repeated key replaces an earlier one whole,
  // and null leaves it empty).
  virtual void Reset(int key) = 0;
  // The object key `key` holds an object (not null), whose keys follow;
  // called after Reset.
  virtual void BeginObject(int key) { (void)key; }
  // The list key `key` holds a list (not null), whose items follow; called
  // after Reset.
  virtual void BeginList(int key) { (void)key; }
  // A new item of the list key `key` begins (an empty one for a null item).
  virtual void AddItem(int key) { (void)key; }
  // The value of a scalar key of the matching type.
  virtual void SetText(int key, std::string text) {
    (void)key;
    (void)text;
  }
  virtual void SetInteger(int key, std::int64_t value) {
    (void)key;
    (void)value;
  }
  virtual void SetUnsigned(int key, std::uint64_t value) {
    (void)key;
    (void)value;
  }
};

// Decodes `body` into `sink`. The body must be exactly one JSON document whose
// top level is an object (JSON null counts as an empty object). Keys that
// `keys` does not name are skipped at every level, checked only for the JSON
// grammar (numbers of any size and escaped lone surrogates included); a named
// key that is absent is not reported; a named key holding another JSON type
// than its own (or than null) fails. Invalid JSON (an empty body,
// invalid UTF-8, a NUL byte, data after the document) fails too. In a text,
// an escaped lone surrogate reads as U+FFFD. Error texts name the offending
// key and never quote the body. Never throws; any nesting depth and any body
// size are handled without recursion, in memory proportional to what is kept.
Error DecodeReply(std::string_view body, std::span<const ReplyKey> keys, ReplySink& sink);

}  // namespace korvu

#endif  // KORVU_DNSPOD_REPLY_DECODE_H_
