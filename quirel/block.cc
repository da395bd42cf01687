// Block: the storage that a document owns, huge pages for large blocks.

#include "quirel/detail/block.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "quirel/detail/huge_pages.h"
#include "quirel/platform.h"

namespace quirel {

namespace internal {

namespace {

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

}  // namespace quirel
