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
#include <string>
#include <string_view>
#include <utility>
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

namespace internal {

// A growable run of bytes that a document owns. Blocks of 2 MiB and more are
// private anonymous mappings that ask for huge pages, because touching fresh
// memory page by page costs more than parsing what goes into it; smaller
// blocks come from malloc. Copies are deep.
class Block {
 public:
  Block() = default;
  ~Block() { release(); }
  Block(const Block& other);
  Block& operator=(const Block& other);
  Block(Block&& other) noexcept { swap(other); }
  Block& operator=(Block&& other) noexcept {
    Block(std::move(other)).swap(*this);
    return *this;
  }
  void swap(Block& other) noexcept;

  char* data() { return bytes_; }
  const char* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Makes room for at least `capacity` bytes, keeping the first size()
  // bytes. Throws std::bad_alloc when there is no memory, as containers do.
  void reserve(std::size_t capacity);
  // Sets size() to `size`, at most capacity(); new bytes are not cleared.
  void resize(std::size_t size) { size_ = size; }

 private:
  void release() noexcept;

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace internal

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
  // Builds the index below afresh from `data`.
  void parse();

  // The index is made of records of words: 32-bit words for texts under
  // 256 MiB, 64-bit words (`wide`) for larger ones, so that the common case
  // takes half the memory without putting a limit on the size of a file.
  //   section record: name position and length in data, number of entries,
  //     start and size of its key table in dataMap.keys, first and last of
  //     its runs. The implicit section's name is commonField instead.
  //   entry record: key position and length, value position and length in
  //     data. Values are stored unquoted, and unquoting only drops bytes from
  //     both ends, so every name, key and value is a range of data.
  //   run record: first entry and number of entries of one stretch of a
  //     section's entries, and the section's next run. A section has one run
  //     for each stretch of the file in which it got new keys.
  // Hash tables are open-addressing arrays of record numbers + 1 (0: free),
  // with a few bits of the hash in the top bits of each slot.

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
