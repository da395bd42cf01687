// Not part of quirel's interface (not installed): the hash of names and keys
// that every table of the index is built and searched with.

#ifndef QUIREL_DETAIL_HASH_H_
#define QUIREL_DETAIL_HASH_H_

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quirel/fold.h"

namespace quirel::internal {

inline std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t Load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Seed {
  std::uint64_t a, b;
};

// Chosen once per process, so that no file can be made whose keys all
// collide. One seed for the whole program: the reader builds the tables that
// the queries search.
inline const Seed& ProcessSeed() {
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

inline std::uint64_t Hash(std::string_view text) {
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

}  // namespace quirel::internal

#endif  // QUIREL_DETAIL_HASH_H_
