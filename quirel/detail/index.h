// Not part of quirel's interface (not installed): read access to a
// document's index, for the queries and the writer.

#ifndef QUIREL_DETAIL_INDEX_H_
#define QUIREL_DETAIL_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quirel/detail/block.h"
#include "quirel/detail/hash.h"
#include "quirel/detail/layout.h"

namespace quirel::internal {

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

}  // namespace quirel::internal

// In a member function of Quirel: calls `use` with the index of the
// document's fields in the word size they hold.
#define QUIREL_WITH_INDEX(use)                                                              \
  (wide ? (use)(::quirel::internal::Index<std::uint64_t>(data, dataMap.names, dataMap.keys, \
                                                         nameList, dataKeyList.entries,     \
                                                         dataKeyList.runs, commonField))    \
        : (use)(::quirel::internal::Index<std::uint32_t>(data, dataMap.names, dataMap.keys, \
                                                         nameList, dataKeyList.entries,     \
                                                         dataKeyList.runs, commonField)))

#endif  // QUIREL_DETAIL_INDEX_H_
