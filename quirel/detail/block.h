// Not part of quirel's interface: storage that a document owns. Installed
// only because quirel.h holds a document's fields by value.

#ifndef QUIREL_DETAIL_BLOCK_H_
#define QUIREL_DETAIL_BLOCK_H_

#include <cstddef>
#include <utility>

namespace quirel {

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

}  // namespace quirel

#endif  // QUIREL_DETAIL_BLOCK_H_
