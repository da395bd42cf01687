// Not part of quirel's interface (not installed): the multiply that the key
// tables' hash is built from.

#ifndef QUIREL_FOLD_H_
#define QUIREL_FOLD_H_

#include <cstdint>

namespace quirel::internal {

// The 128-bit product of a and b, folded to 64 bits: its low half XOR its
// high half. The key tables' hash is built from it, so it must give the same
// value on every target. This form needs nothing wider than 64 bits, for the
// 32-bit targets that have no 128-bit integer.
constexpr std::uint64_t FoldBy32BitHalves(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLow = a & 0xFFFFFFFFu;
  const std::uint64_t aHigh = a >> 32;
  const std::uint64_t bLow = b & 0xFFFFFFFFu;
  const std::uint64_t bHigh = b >> 32;
  const std::uint64_t lowLow = aLow * bLow;
  const std::uint64_t lowHigh = aLow * bHigh;
  const std::uint64_t highLow = aHigh * bLow;
  // Bits 32 to 95 of the product before the high words' carries: less than
  // 3 * 2^32, so it cannot overflow.
  const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
  const std::uint64_t low = (middle << 32) | (lowLow & 0xFFFFFFFFu);
  const std::uint64_t high = aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
  return low ^ high;
}

// The same, with the compiler's 128-bit multiply where the target has one
// (one instruction on x86-64 and arm64).
constexpr std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
#ifdef __SIZEOF_INT128__
  __extension__ typedef unsigned __int128 Product;
  const Product product = static_cast<Product>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
  return FoldBy32BitHalves(a, b);
#endif
}

}  // namespace quirel::internal

#endif  // QUIREL_FOLD_H_
