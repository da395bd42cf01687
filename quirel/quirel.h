// quirel: a lenient INI document. It reads a whole file into sections of
// key/value texts, keeps the order in which sections and keys first appear,
// answers queries on them and renders the document back to INI text.
//
// Texts are bytes that hold UTF-8 and are compared byte for byte. Nothing in
// the library prints, throws or keeps state outside its documents. A document
// takes no locks: load it, then query it from as many threads as you like.

#ifndef QUIREL_QUIREL_H_
#define QUIREL_QUIREL_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quirel {

// The result of an operation that can fail: empty on success, otherwise one
// message text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when the operation failed.
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

class Quirel {
 public:
  Quirel();

  // Reads the whole file at `path` and replaces the document's content with
  // what it holds. When the file cannot be read (missing, a directory, no
  // permission) the error carries the system's reason and the document keeps
  // its previous content. Lines that fit no rule are skipped silently.
  Error LoadFile(const std::string& path);

  // The value of `key` in `section`, or the empty text when either is
  // missing. An empty `section` names the implicit section, which holds the
  // keys that stand before the first section header.
  std::string GetString(std::string_view section, std::string_view key) const;

  // The section names in order of first appearance, the implicit section
  // first. With a non-empty `pattern` (RE2 syntax, searched for anywhere in
  // the name) only the names it matches; a pattern that does not compile
  // matches nothing.
  std::vector<std::string> GetNames(std::string_view pattern) const;

  // The keys of `section` in order of first appearance, filtered by `pattern`
  // as in GetNames. An empty `section` names the implicit section; a section
  // that does not exist has no keys.
  std::vector<std::string> GetNameKeys(std::string_view section, std::string_view pattern) const;

  // The document as INI text that reads back to the same sections, keys and
  // values (but for values that begin or end with white space the writer does
  // not quote, and keys that would read as a header).
  std::string String() const;

 private:
  // Lets the maps below be searched with a std::string_view, so a query
  // builds no std::string just to look a name up.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <typename Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  // Builds the index below afresh from `data`.
  void parse();

  // The text of the file last loaded, white space cut from both of its ends.
  std::string data;
  // Section name -> key -> value. Always holds the implicit section once a
  // file has been loaded, even when that section has no keys.
  TextMap<TextMap<std::string>> dataMap;
  // Every section of dataMap once, in order of first appearance, the
  // implicit section first.
  std::vector<std::string> nameList;
  // Section name -> its keys in order of first appearance. Sections without
  // keys have no entry.
  TextMap<std::vector<std::string>> dataKeyList;
  // The name of the implicit section; fixed for the document's lifetime.
  std::string commonField;
};

}  // namespace quirel

#endif  // QUIREL_QUIREL_H_
