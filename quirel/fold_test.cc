#include "quirel/fold.h"

#include <cstdint>
#include <random>

#include <gtest/gtest.h>

namespace quirel::internal {
namespace {

// Values that the 128-bit multiply gives on x86-64, pinned so that every
// target, with or without a 128-bit integer, hashes keys the same way.
// Operands at the edges of the 32-bit halves, where carries cross them.
struct FoldCase {
  std::uint64_t a, b, folded;
};
constexpr FoldCase kFoldCases[] = {
    {0x0000000000000000u, 0x0000000000000000u, 0x0000000000000000u},
    {0x0000000000000000u, 0xFFFFFFFFFFFFFFFFu, 0x0000000000000000u},
    {0x0000000000000001u, 0x0000000000000001u, 0x0000000000000001u},
    {0x0000000000000001u, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu},
    {0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu},
    {0x00000000FFFFFFFFu, 0x00000000FFFFFFFFu, 0xFFFFFFFE00000001u},
    {0x0000000100000000u, 0x0000000100000000u, 0x0000000000000001u},
    {0xFFFFFFFF00000000u, 0xFFFFFFFF00000000u, 0xFFFFFFFE00000001u},
    {0xFFFFFFFF00000000u, 0x00000000FFFFFFFFu, 0x00000001FFFFFFFEu},
    {0x8000000000000000u, 0x0000000000000002u, 0x0000000000000001u},
    {0x8000000000000000u, 0x8000000000000000u, 0x4000000000000000u},
    {0x0000000080000000u, 0x0000000080000000u, 0x4000000000000000u},
    {0xFFFFFFFFFFFFFFFFu, 0x0000000100000001u, 0xFFFFFFFFFFFFFFFFu},
    {0x00000001FFFFFFFFu, 0x00000001FFFFFFFFu, 0xFFFFFFFC00000002u},
    {0xFFFFFFFEFFFFFFFFu, 0xFFFFFFFFFFFFFFFEu, 0xFFFFFFFCFFFFFFFFu},
    // The constants that the process seed is mixed with.
    {0x9E3779B97F4A7C15u, 0xD6E8FEB86659FD93u, 0xC9D874CA57D9E055u},
    {0x9E3779B97F4A7C15u, 0x0000000000000001u, 0x9E3779B97F4A7C15u},
    {0x0123456789ABCDEFu, 0xFEDCBA9876543210u, 0x2317228F48165BB2u},
};

TEST(FoldTest, GivesThePinnedValues) {
  for (const FoldCase& c : kFoldCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " * " << c.b);
    EXPECT_EQ(Fold(c.a, c.b), c.folded);
    EXPECT_EQ(Fold(c.b, c.a), c.folded);
    EXPECT_EQ(FoldBy32BitHalves(c.a, c.b), c.folded);
  }
}

// Where the target has a 128-bit multiply, both ways agree on any operands,
// not only on the table's.
TEST(FoldTest, BothWaysAgreeOnRandomOperands) {
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t a = random();
    const std::uint64_t b = random() >> (i % 64);
    ASSERT_EQ(FoldBy32BitHalves(a, b), Fold(a, b)) << std::hex << a << " * " << b;
  }
}

}  // namespace
}  // namespace quirel::internal
