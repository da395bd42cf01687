// Not part of quirel's interface (not installed): the array that the reader
// builds each part of the index in.

#ifndef QUIREL_DETAIL_RECORDS_H_
#define QUIREL_DETAIL_RECORDS_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "quirel/detail/block.h"

namespace quirel::internal {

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

}  // namespace quirel::internal

#endif  // QUIREL_DETAIL_RECORDS_H_
