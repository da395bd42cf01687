// Not part of quirel's interface (not installed): the layout of a document's
// index, which the reader builds and the queries and the writer read, and
// the hash tables in it.

#ifndef QUIREL_DETAIL_LAYOUT_H_
#define QUIREL_DETAIL_LAYOUT_H_

#include <cstddef>
#include <cstdint>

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

namespace quirel::internal {

constexpr std::size_t kWideFrom = QUIREL_WIDE_FROM;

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
inline bool Full(std::size_t records, std::size_t slots) { return 4 * records > 3 * slots; }

}  // namespace quirel::internal

#endif  // QUIREL_DETAIL_LAYOUT_H_
