// quirel: a lenient INI document. It reads a whole file into sections of
// key/value texts, keeps the order in which sections and keys first appear,
// answers queries on them and renders the document back to INI text.
//
// Texts are bytes that hold UTF-8 and are compared byte for byte. Nothing in
// the library prints, throws or keeps state outside its documents. A document
// takes no locks: load it, then query it from as many threads as you like.

#ifndef QUIREL_QUIREL_H_
#define QUIREL_QUIREL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quirel/detail/block.h"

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

  // Replaces the document's content with what `text` holds, read exactly as
  // LoadFile reads a file's bytes. Fails only when memory runs out, and then
  // leaves the document as it was.
  Error LoadText(std::string_view text);

 private:
  // Builds the index below afresh from `data`.
  void parse();

  // Cuts white space from both ends of `text`, makes it the document's
  // text and indexes it; the document is unchanged when memory runs out.
  Error load(internal::Block text);

  // The fields below form the index; the library's sources describe its layout.
  // The text of the file last loaded, white space cut from both of its ends.
  internal::Block data;
  // Where a name leads: a hash table of section names to section records,
  // and per section a hash table of its keys to entry records.
  struct HashIndex {
    internal::Block names;
    internal::Block keys;
  } dataMap;
  // Every section record once, in order of first appearance, the implicit
  // section first. Empty until a file has been loaded.
  internal::Block nameList;
  // The key list of every section: entry records in order of first
  // appearance in the file, and the runs that chain a section's entries.
  struct KeyLists {
    internal::Block entries;
    internal::Block runs;
  } dataKeyList;
  // The name of the implicit section; fixed for the document's lifetime.
  std::string commonField;
  // Whether the records above are made of 64-bit words.
  bool wide = false;
};

}  // namespace quirel

#endif  // QUIREL_QUIREL_H_
