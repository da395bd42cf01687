// Loading a document: the file or text read whole, then its index built in
// one pass over its lines.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "quirel/detail/block.h"
#include "quirel/detail/hash.h"
#include "quirel/detail/layout.h"
#include "quirel/detail/quotes.h"
#include "quirel/detail/records.h"
#include "quirel/quirel.h"
#include "quirel/unicode.h"

namespace quirel {

namespace {

using internal::Block;
using internal::Entry;
using internal::Full;
using internal::Hash;
using internal::Insert;
using internal::IsQuoted;
using internal::kWideFrom;
using internal::Probe;
using internal::RecordIn;
using internal::Records;
using internal::Run;
using internal::Section;
using internal::Tag;

bool IsAsciiWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White space at the ends of [begin, end) goes. ASCII is decided here; only
// a byte beyond ASCII needs the full table.
inline void Trim(const char*& begin, const char*& end) {
  while (begin < end) {
    const auto c = static_cast<unsigned char>(*begin);
    if (IsAsciiWhiteSpace(c)) {
      ++begin;
      continue;
    }
    const std::size_t n = c < 0x80 ? 0 : WhiteSpacePrefix(std::string_view(begin, end - begin));
    if (n == 0) break;
    begin += n;
  }
  while (begin < end) {
    const auto c = static_cast<unsigned char>(end[-1]);
    if (IsAsciiWhiteSpace(c)) {
      --end;
      continue;
    }
    const std::size_t n = c < 0x80 ? 0 : WhiteSpaceSuffix(std::string_view(begin, end - begin));
    if (n == 0) break;
    end -= n;
  }
}

// Builds the index of one text, records of `Word`s, in one pass over its
// lines.
template <typename Word>
class Parser {
 public:
  Parser(std::string_view text, std::string_view commonField)
      : text_(text),
        commonField_(commonField),
        // Guesses that usually hold the whole index, so that it rarely grows;
        // memory reserved but never touched costs nothing.
        sections_(text.size() / 256 + 4),
        entries_(text.size() / 16 + 16),
        runs_(text.size() / 256 + 4),
        keySlots_(text.size() / 8 + 64) {
    nameSlots_.resizeZeroed(16);
    enter(commonField_, 0);
  }

  void run() {
    if (text_.empty()) return;
    const char* begin = text_.data();
    const char* const end = begin + text_.size();
    for (;;) {
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
      line(begin, newline != nullptr ? newline : end);
      if (newline == nullptr) break;
      begin = newline + 1;
    }
  }

  Block takeSections() { return sections_.take(); }
  Block takeEntries() { return entries_.take(); }
  Block takeRuns() { return runs_.take(); }
  Block takeNameSlots() { return nameSlots_.take(); }
  Block takeKeySlots() { return keySlots_.take(); }

 private:
  Word position(const char* p) const { return static_cast<Word>(p - text_.data()); }
  std::string_view name(std::size_t section) {
    const Section<Word>& s = sections_[section];
    return section == 0 ? commonField_ : text_.substr(s.namePos, s.nameLength);
  }
  std::string_view key(std::size_t entry) {
    const Entry<Word>& e = entries_[entry];
    return text_.substr(e.keyPos, e.keyLength);
  }

  void line(const char* begin, const char* end) {
    Trim(begin, end);
    if (end - begin < 3 || *begin == '#' || *begin == ';') return;
    if (*begin == '[' && end[-1] == ']') {
      const char* nameBegin = begin + 1;
      const char* nameEnd = end - 1;
      Trim(nameBegin, nameEnd);
      if (nameBegin != nameEnd) {
        enter(std::string_view(nameBegin, nameEnd - nameBegin), position(nameBegin));
      }
      return;
    }
    const auto* separator = static_cast<const char*>(std::memchr(begin, '=', end - begin));
    if (separator == nullptr) {
      separator = static_cast<const char*>(std::memchr(begin, ' ', end - begin));
      if (separator == nullptr) return;
    }
    const char* keyEnd = separator;
    Trim(begin, keyEnd);
    if (begin == keyEnd) return;
    const char* valueBegin = separator + 1;
    Trim(valueBegin, end);
    if (IsQuoted(std::string_view(valueBegin, end - valueBegin))) {
      ++valueBegin;
      --end;
    }
    add(std::string_view(begin, keyEnd - begin), valueBegin, end);
  }

  void enter(std::string_view sectionName, Word namePos) {
    const std::uint64_t hash = Hash(sectionName);
    const std::size_t slot =
        Probe(nameSlots_.data(), nameSlots_.size(), hash,
              [&](std::size_t section) { return name(section) == sectionName; });
    if (nameSlots_[slot] != 0) {
      current_ = RecordIn(nameSlots_[slot]);
      return;
    }
    current_ = sections_.size();
    sections_.push_back({namePos, static_cast<Word>(sectionName.size()), 0, 0, 0, 0, 0});
    if (Full(sections_.size(), nameSlots_.size())) {
      const std::size_t size = nameSlots_.size() * 2;
      nameSlots_.resizeZeroed(0);
      nameSlots_.resizeZeroed(size);
      for (std::size_t section = 0; section < sections_.size(); ++section) {
        Insert(nameSlots_.data(), size, Hash(name(section)), section);
      }
    } else {
      Insert(nameSlots_.data(), nameSlots_.size(), hash, current_);
    }
  }

  void add(std::string_view newKey, const char* valueBegin, const char* valueEnd) {
    Section<Word>& section = sections_[current_];
    if (Full(section.count + std::size_t{1}, section.tableSize)) growKeyTable(section);
    Word* slots = keySlots_.data() + section.table;
    const std::uint64_t hash = Hash(newKey);
    const std::size_t slot = Probe(slots, section.tableSize, hash, [&](std::size_t entry) {
      const Entry<Word>& e = entries_[entry];
      return e.keyLength == newKey.size() &&
             std::memcmp(text_.data() + e.keyPos, newKey.data(), newKey.size()) == 0;
    });
    if (slots[slot] != 0) return;  // the first occurrence of a key wins
    const std::size_t entry = entries_.size();
    slots[slot] = static_cast<Word>(entry + 1) | Tag<Word>(hash);
    entries_.push_back({position(newKey.data()), static_cast<Word>(newKey.size()),
                        position(valueBegin), static_cast<Word>(valueEnd - valueBegin)});
    ++section.count;
    // Extend the section's last run, or start a new one when the section
    // was entered again after another section got keys.
    if (section.lastRun != 0) {
      Run<Word>& last = runs_[section.lastRun - 1];
      if (last.first + last.count == entry) {
        ++last.count;
        return;
      }
    }
    runs_.push_back({static_cast<Word>(entry), 1, 0});
    const auto run = static_cast<Word>(runs_.size());
    if (section.lastRun != 0) {
      runs_[section.lastRun - 1].next = run;
    } else {
      section.firstRun = run;
    }
    section.lastRun = run;
  }

  // Doubles the current section's key table. It is nearly always the last
  // table in dataMap.keys and grows where it is; a section entered again
  // after others moves its table to the end.
  void growKeyTable(Section<Word>& section) {
    const std::size_t oldSize = section.tableSize;
    const std::size_t size = oldSize == 0 ? 16 : oldSize * 2;
    std::size_t oldStart = section.table;
    std::size_t start = keySlots_.size();
    if (oldSize > 0 && oldStart + oldSize == keySlots_.size()) {
      // Keep the old slots aside while the same place is cleared.
      start = oldStart;
      keySlots_.resizeZeroed(start + size + oldSize);
      std::memcpy(keySlots_.data() + start + size, keySlots_.data() + start,
                  oldSize * sizeof(Word));
      std::memset(static_cast<void*>(keySlots_.data() + start), 0, size * sizeof(Word));
      oldStart = start + size;
    } else {
      keySlots_.resizeZeroed(start + size);
    }
    Word* slots = keySlots_.data() + start;
    for (std::size_t i = 0; i < oldSize; ++i) {
      const Word old = keySlots_[oldStart + i];
      if (old != 0) Insert(slots, size, Hash(key(RecordIn(old))), RecordIn(old));
    }
    keySlots_.resizeZeroed(start + size);
    section.table = static_cast<Word>(start);
    section.tableSize = static_cast<Word>(size);
  }

  const std::string_view text_;
  const std::string_view commonField_;
  Records<Section<Word>> sections_;
  Records<Entry<Word>> entries_;
  Records<Run<Word>> runs_;
  Records<Word> nameSlots_;
  Records<Word> keySlots_;
  std::size_t current_ = 0;
};

// Closes the descriptor on every path out of ReadWholeFile.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SystemError(const char* operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " +
               std::error_code(code, std::system_category()).message());
}

// Reads the file at `path` to its end into `text`. The size that fstat
// reports is only a first guess: files under /proc and pipes report none,
// and a file may grow while it is read.
Error ReadWholeFile(const std::string& path, Block& text) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError("open", path, errno);
  struct stat info;
  std::size_t capacity = 4096;
  if (fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    // One byte more, so the read that meets the end needs no larger buffer.
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  text.reserve(capacity);
  for (;;) {
    if (text.size() == text.capacity()) text.reserve(text.capacity() * 2);
    ssize_t n = read(fd.get(), text.data() + text.size(), text.capacity() - text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    text.resize(text.size() + static_cast<std::size_t>(n));
  }
  return Error();
}

}  // namespace

Quirel::Quirel() : commonField("BuiltCommon") {}

Error Quirel::LoadFile(const std::string& path) {
  // A file larger than the memory there is fails like an unreadable one: an
  // error, and the document as it was.
  try {
    Block text;
    if (Error error = ReadWholeFile(path, text)) return error;
    if (load(std::move(text))) return Error("read " + path + ": out of memory");
  } catch (const std::bad_alloc&) {
    return Error("read " + path + ": out of memory");
  }
  return Error();
}

Error Quirel::LoadText(std::string_view text) {
  try {
    Block copy;
    copy.reserve(text.size() + 1);
    if (!text.empty()) std::memcpy(copy.data(), text.data(), text.size());
    copy.resize(text.size());
    return load(std::move(copy));
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

Error Quirel::load(Block text) {
  try {
    std::string_view trimmed = TrimWhiteSpace(std::string_view(text.data(), text.size()));
    if (!trimmed.empty() && trimmed.data() != text.data()) {
      std::memmove(text.data(), trimmed.data(), trimmed.size());
    }
    text.resize(trimmed.size());
    data.swap(text);  // `text` keeps the old text until the new index stands
    try {
      parse();
    } catch (const std::bad_alloc&) {
      data.swap(text);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
  return Error();
}

namespace {

template <typename Word>
void Parse(const Block& data, std::string_view commonField, Block& names, Block& keys,
           Block& sections, Block& entries, Block& runs) {
  Parser<Word> parser(std::string_view(data.data(), data.size()), commonField);
  parser.run();
  names = parser.takeNameSlots();
  keys = parser.takeKeySlots();
  sections = parser.takeSections();
  entries = parser.takeEntries();
  runs = parser.takeRuns();
}

}  // namespace

void Quirel::parse() {
  // Parse replaces the index only once it is whole, so running out of memory
  // on the way leaves the old index, and `wide` with it, as they were.
  const bool wideWords = data.size() >= kWideFrom;
  if (wideWords) {
    Parse<std::uint64_t>(data, commonField, dataMap.names, dataMap.keys, nameList,
                         dataKeyList.entries, dataKeyList.runs);
  } else {
    Parse<std::uint32_t>(data, commonField, dataMap.names, dataMap.keys, nameList,
                         dataKeyList.entries, dataKeyList.runs);
  }
  wide = wideWords;
}

}  // namespace quirel
