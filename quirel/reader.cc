#include "quirel/quirel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "quirel/fold.h"
#include "quirel/platform.h"
#include "quirel/unicode.h"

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
//
// Texts of this many bytes and more are indexed with 64-bit words. Below it,
// everything fits in 32 bits with room to spare: an entry or a section takes
// at least 4 bytes of text, so record numbers stay below 2^26, clear of the
// hash bits in the top of each slot, and all key tables together take a few
// words per byte of text at most. A test build sets it to 0 to run the same
// tests on the 64-bit layout.
#ifndef QUIREL_WIDE_FROM
#define QUIREL_WIDE_FROM (std::size_t{1} << 28)
#endif

namespace quirel {

namespace internal {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Fresh memory of at least `capacity` bytes (updated to what it got): a
// mapping aligned to the huge-page size and marked for huge pages, so the
// kernel can fault in 2 MiB at a time. madvise is only a hint; without it
// the mapping simply has ordinary pages.
char* MapHugePages(std::size_t& capacity) {
  if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
  const std::size_t length = RoundUp(capacity, kHugePage);
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(mapped, aligned - start);
  const std::size_t tail = start + length + kHugePage - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  platform::AdviseHugePages(reinterpret_cast<void*>(aligned), length);
  capacity = length;
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

Block::Block(const Block& other) {
  reserve(other.size_);
  if (other.size_ > 0) std::memcpy(bytes_, other.bytes_, other.size_);
  size_ = other.size_;
}

Block& Block::operator=(const Block& other) {
  if (this != &other) Block(other).swap(*this);
  return *this;
}

void Block::swap(Block& other) noexcept {
  std::swap(bytes_, other.bytes_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapped_, other.mapped_);
}

void Block::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity < kHugePage) {
    // Smaller than any mapping, so the bytes so far came from malloc too.
    void* grown = std::realloc(bytes_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    bytes_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return;
  }
  char* grown = MapHugePages(capacity);
  if (size_ > 0) std::memcpy(grown, bytes_, size_);
  release();
  bytes_ = grown;
  capacity_ = capacity;
  mapped_ = true;
}

void Block::release() noexcept {
  if (mapped_) {
    munmap(bytes_, capacity_);
  } else {
    std::free(bytes_);
  }
  bytes_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

}  // namespace internal

namespace {

using internal::Block;

constexpr std::size_t kWideFrom = QUIREL_WIDE_FROM;

// An array of trivially copyable records in a Block that it fills and then
// hands over.
template <typename T>
class Records {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit Records(std::size_t expected = 0) {
    if (expected > 0) block_.reserve(expected * sizeof(T));
  }
  T* data() { return reinterpret_cast<T*>(block_.data()); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data()[i]; }

  void push_back(const T& record) {
    if ((size_ + 1) * sizeof(T) > block_.capacity()) grow(size_ + 1);
    new (data() + size_) T(record);
    ++size_;
  }
  // Grows to `size` records; the new ones are zero.
  void resizeZeroed(std::size_t size) {
    if (size * sizeof(T) > block_.capacity()) grow(size);
    if (size > size_)
      std::memset(static_cast<void*>(data() + size_), 0, (size - size_) * sizeof(T));
    size_ = size;
  }
  Block take() {
    block_.resize(size_ * sizeof(T));
    size_ = 0;
    return std::move(block_);
  }

 private:
  void grow(std::size_t needed) {
    block_.resize(size_ * sizeof(T));
    block_.reserve(std::max({needed, 2 * block_.capacity() / sizeof(T), std::size_t{16}}) *
                   sizeof(T));
  }

  Block block_;
  std::size_t size_ = 0;
};

template <typename Word>
struct Section {
  Word namePos, nameLength;  // in data; the implicit section uses commonField
  Word count;                // number of entries
  Word table, tableSize;     // its key table in dataMap.keys; size 0 without keys
  Word firstRun, lastRun;    // run numbers + 1, 0 without keys
};

template <typename Word>
struct Entry {
  Word keyPos, keyLength;
  Word valuePos, valueLength;
};

template <typename Word>
struct Run {
  Word first, count;  // a stretch of entries
  Word next;          // the section's next run + 1, or 0
};

// Hashing. Every table uses the same function with a seed chosen once per
// process, so that no file can be made whose keys all collide.
using internal::Fold;

std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t Load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Seed {
  std::uint64_t a, b;
};

const Seed& ProcessSeed() {
  static const Seed seed = [] {
    int local = 0;
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t mixed =
        Fold(reinterpret_cast<std::uintptr_t>(&local) ^ 0x9E3779B97F4A7C15u, now | 1);
    return Seed{mixed | 1, Fold(mixed, 0xD6E8FEB86659FD93u) | 1};
  }();
  return seed;
}

std::uint64_t Hash(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const Seed& seed = ProcessSeed();
  std::uint64_t state = seed.b ^ n;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n > 16) {
    for (std::size_t i = 0; n - i > 16; i += 16) {
      state = Fold(Load64(p + i) ^ seed.a, Load64(p + i + 8) ^ state);
    }
    a = Load64(p + n - 16);
    b = Load64(p + n - 8);
  } else if (n >= 8) {
    a = Load64(p);
    b = Load64(p + n - 8);
  } else if (n >= 4) {
    a = Load32(p);
    b = Load32(p + n - 4);
  } else if (n > 0) {
    a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n / 2]} << 8) | p[n - 1];
  }
  return Fold(a ^ seed.a, b ^ state);
}

// Slots of the hash tables: a record number + 1 in the low bits, the top
// bits of its hash in the top kTagBits, so most probes that meet another
// record need not compare texts. Record numbers stay far below the tag bits
// (see QUIREL_WIDE_FROM).
constexpr int kTagBits = 5;

template <typename Word>
constexpr int kTagShift = sizeof(Word) * 8 - kTagBits;

template <typename Word>
constexpr Word kRecordMask = (Word{1} << kTagShift<Word>)-1;

template <typename Word>
Word Tag(std::uint64_t hash) {
  return static_cast<Word>(hash >> (64 - kTagBits)) << kTagShift<Word>;
}

// The record in a taken slot.
template <typename Word>
std::size_t RecordIn(Word slot) {
  return (slot & kRecordMask<Word>)-1;
}

// The slot of an open-addressing table (size a power of two) that holds the
// record that `matches`, or the free slot where it belongs.
template <typename Word, typename Matches>
std::size_t Probe(const Word* slots, std::size_t size, std::uint64_t hash, Matches matches) {
  const std::size_t mask = size - 1;
  const Word tag = Tag<Word>(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Word slot = slots[i];
    if (slot == 0) return i;
    if ((slot & ~kRecordMask<Word>) == tag && matches(RecordIn(slot))) return i;
  }
}

// Puts `record` into a table known not to hold it.
template <typename Word>
void Insert(Word* slots, std::size_t size, std::uint64_t hash, std::size_t record) {
  const std::size_t mask = size - 1;
  std::size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = static_cast<Word>(record + 1) | Tag<Word>(hash);
}

// A table holds at most 3/4 as many records as it has slots.
bool Full(std::size_t records, std::size_t slots) { return 4 * records > 3 * slots; }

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

bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// True when `value` is enclosed in one pair of equal quote characters, which
// the reader takes away.
bool IsQuoted(std::string_view value) {
  return value.size() >= 2 && value.front() == value.back() && IsQuote(value.front());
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

// Read access to a document's index of `Word` records.
template <typename Word>
class Index {
 public:
  static constexpr std::size_t kMissing = SIZE_MAX;

  Index(const Block& data, const Block& nameSlots, const Block& keySlots, const Block& sections,
        const Block& entries, const Block& runs, std::string_view commonField)
      : text_(data.data(), data.size()),
        nameSlots_(reinterpret_cast<const Word*>(nameSlots.data())),
        nameSlotCount_(nameSlots.size() / sizeof(Word)),
        keySlots_(reinterpret_cast<const Word*>(keySlots.data())),
        sections_(reinterpret_cast<const Section<Word>*>(sections.data())),
        sectionCount_(sections.size() / sizeof(Section<Word>)),
        entries_(reinterpret_cast<const Entry<Word>*>(entries.data())),
        runs_(reinterpret_cast<const Run<Word>*>(runs.data())),
        commonField_(commonField) {}

  std::size_t sectionCount() const { return sectionCount_; }
  std::string_view name(std::size_t s) const {
    return s == 0 ? commonField_ : text_.substr(sections_[s].namePos, sections_[s].nameLength);
  }
  std::string_view key(const Entry<Word>& e) const { return text_.substr(e.keyPos, e.keyLength); }
  std::string_view value(const Entry<Word>& e) const {
    return text_.substr(e.valuePos, e.valueLength);
  }

  // Calls `use` with each entry of section `s`, in order.
  template <typename Use>
  void forEachEntry(std::size_t s, Use use) const {
    for (Word r = sections_[s].firstRun; r != 0; r = runs_[r - 1].next) {
      const Run<Word>& run = runs_[r - 1];
      const Entry<Word>* entry = entries_ + run.first;
      for (const Entry<Word>* end = entry + run.count; entry != end; ++entry) use(*entry);
    }
  }

  // The section named `name` (the implicit one when it is empty), or
  // kMissing.
  std::size_t find(std::string_view sectionName) const {
    if (sectionCount_ == 0) return kMissing;  // never loaded
    if (sectionName.empty()) return 0;
    const std::size_t slot = Probe(nameSlots_, nameSlotCount_, Hash(sectionName),
                                   [&](std::size_t s) { return name(s) == sectionName; });
    return nameSlots_[slot] == 0 ? kMissing : RecordIn(nameSlots_[slot]);
  }

  const Entry<Word>* find(std::size_t s, std::string_view wanted) const {
    const Section<Word>& section = sections_[s];
    if (section.tableSize == 0) return nullptr;
    const Word* slots = keySlots_ + section.table;
    const std::size_t slot = Probe(slots, section.tableSize, Hash(wanted),
                                   [&](std::size_t e) { return key(entries_[e]) == wanted; });
    return slots[slot] == 0 ? nullptr : &entries_[RecordIn(slots[slot])];
  }

 private:
  const std::string_view text_;
  const Word* const nameSlots_;
  const std::size_t nameSlotCount_;
  const Word* const keySlots_;
  const Section<Word>* const sections_;
  const std::size_t sectionCount_;
  const Entry<Word>* const entries_;
  const Run<Word>* const runs_;
  const std::string_view commonField_;
};

// Calls `use` with the index of `ini`'s fields in the word size they hold.
#define QUIREL_WITH_INDEX(use)                                                            \
  (wide ? (use)(Index<std::uint64_t>(data, dataMap.names, dataMap.keys, nameList,         \
                                     dataKeyList.entries, dataKeyList.runs, commonField)) \
        : (use)(Index<std::uint32_t>(data, dataMap.names, dataMap.keys, nameList,         \
                                     dataKeyList.entries, dataKeyList.runs, commonField)))

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when its
// first byte begins none: a stray continuation byte, a lead byte without its
// continuations, an overlong form, a surrogate or a code point past U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return 0;
  if (s[0] < 0x80) return 1;
  auto tail = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (s[0] >= 0xC2 && s[0] <= 0xDF) return tail(1) ? 2 : 0;
  if (s[0] >= 0xE0 && s[0] <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (s[0] == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (s[0] == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (s[0] >= 0xF0 && s[0] <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (s[0] == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (s[0] == 0xF4 && s[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// `text` with each byte that begins no valid sequence turned into U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// A search for `pattern` in each text that `texts` yields, RE2's own logging
// off: the library prints nothing, and a bad pattern simply matches nothing.
// Compiling it once answers exactly as compiling it for each text would.
class Filter {
 public:
  explicit Filter(std::string_view pattern) {
    if (pattern.empty()) return;
    RE2::Options options;
    options.set_log_errors(false);
    re_.emplace(re2::StringPiece(pattern.data(), pattern.size()), options);
  }
  bool ok() const { return !re_ || re_->ok(); }
  bool matches(std::string_view text) const {
    if (!re_) return true;
    // RE2 reads UTF-8, where "." and "[^>]" never match a byte that belongs
    // to no valid sequence: a section name saved in GBK would match nothing.
    // Such a byte is one character here, the replacement character U+FFFD.
    std::string replaced;
    if (!IsValidUtf8(text)) {
      replaced = ReplaceInvalidUtf8(text);
      text = replaced;
    }
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }

 private:
  std::optional<RE2> re_;  // none: everything matches
};

// The characters of RE2's \s class (tab, line feed, form feed, carriage
// return, space). They are all ASCII, so one byte at either end of a value
// decides whether "^\s|\s$" matches it, whatever the rest holds.
bool IsRegexpSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The quote character the writer puts around `value`, or 0 for none.
char QuoteFor(std::string_view value) {
  if (!value.empty() && (IsRegexpSpace(value.front()) || IsRegexpSpace(value.back()))) {
    return '"';  // unquoted, the reader would cut this white space away
  }
  if (IsQuoted(value)) {
    // The reader would take this pair of quotes away; a pair of another kind
    // around it is taken instead.
    return value.front() == '"' ? '`' : '"';
  }
  return 0;
}

char* Put(char* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Asks for huge pages under a large string that is about to be written:
// touching its fresh memory 4 KiB at a time costs more than writing it.
void AdviseHugePages(char* begin, std::size_t size) {
  if (size < 2 * internal::kHugePage) return;
  const auto start =
      internal::RoundUp(reinterpret_cast<std::uintptr_t>(begin), internal::kHugePage);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(begin) + size) / internal::kHugePage * internal::kHugePage;
  if (end > start) platform::AdviseHugePages(reinterpret_cast<void*>(start), end - start);
}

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

std::string Quirel::GetString(std::string_view section, std::string_view key) const {
  return QUIREL_WITH_INDEX([&](const auto& index) {
    const std::size_t s = index.find(section);
    if (s == index.kMissing) return std::string();
    const auto* entry = index.find(s, key);
    return entry == nullptr ? std::string() : std::string(index.value(*entry));
  });
}

std::vector<std::string> Quirel::GetNames(std::string_view pattern) const {
  return QUIREL_WITH_INDEX([&](const auto& index) {
    std::vector<std::string> names;
    const Filter filter(pattern);
    if (!filter.ok()) return names;
    for (std::size_t s = 0; s < index.sectionCount(); ++s) {
      if (filter.matches(index.name(s))) names.emplace_back(index.name(s));
    }
    return names;
  });
}

std::vector<std::string> Quirel::GetNameKeys(std::string_view section,
                                             std::string_view pattern) const {
  return QUIREL_WITH_INDEX([&](const auto& index) {
    std::vector<std::string> keys;
    const std::size_t s = index.find(section);
    if (s == index.kMissing) return keys;
    const Filter filter(pattern);
    if (!filter.ok()) return keys;
    index.forEachEntry(s, [&](const auto& entry) {
      const std::string_view key = index.key(entry);
      if (filter.matches(key)) keys.emplace_back(key);
    });
    return keys;
  });
}

std::string Quirel::String() const {
  return QUIREL_WITH_INDEX([&](const auto& index) {
    // The implicit section is the first; its keys open the text without a
    // header. An empty line sets each header apart from what stands before.
    // First the exact size, so the text is written once, in place.
    std::size_t size = 0;
    bool empty = true;
    for (std::size_t s = 0; s < index.sectionCount(); ++s) {
      if (s != 0) {
        size += (empty ? 0 : 2) + index.name(s).size() + 2;
        empty = false;
      }
      index.forEachEntry(s, [&](const auto& entry) {
        const std::string_view value = index.value(entry);
        size += (empty ? 0 : 1) + entry.keyLength + 3 + value.size() + (QuoteFor(value) ? 2 : 0);
        empty = false;
      });
    }
    std::string text;
    text.reserve(size);
    AdviseHugePages(text.data(), size);
    text.resize_and_overwrite(size, [&](char* begin, std::size_t) {
      char* out = begin;
      for (std::size_t s = 0; s < index.sectionCount(); ++s) {
        if (s != 0) {
          if (out != begin) out = Put(out, "\n\n");
          *out++ = '[';
          out = Put(out, index.name(s));
          *out++ = ']';
        }
        index.forEachEntry(s, [&](const auto& entry) {
          const std::string_view value = index.value(entry);
          if (out != begin) *out++ = '\n';
          out = Put(out, index.key(entry));
          out = Put(out, " = ");
          if (const char quote = QuoteFor(value)) {
            *out++ = quote;
            out = Put(out, value);
            *out++ = quote;
          } else {
            out = Put(out, value);
          }
        });
      }
      return static_cast<std::size_t>(out - begin);
    });
    return text;
  });
}

}  // namespace quirel
