// Not part of quirel's interface (not installed): the huge-page size that a
// document's large blocks and the writer's large texts are laid out by.

#ifndef QUIREL_DETAIL_HUGE_PAGES_H_
#define QUIREL_DETAIL_HUGE_PAGES_H_

#include <cstddef>

namespace quirel::internal {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

inline std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace quirel::internal

#endif  // QUIREL_DETAIL_HUGE_PAGES_H_
