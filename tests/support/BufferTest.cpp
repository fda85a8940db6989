/*
 * Checks how VOKBuffer manages its storage: growth by appending, reservation, zero-filled resizing
 * and moves. Several tests use both a small size and a 4 MiB one, so that both ways of getting
 * memory are covered. Comparing data pointers shows whether bytes stayed in place or were copied.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "vok/VOKTypes.h"

namespace {

constexpr std::size_t kLarge = std::size_t{4} << 20;  // taken from the kernel

TEST(VOKBuffer, AppendGrowsAndKeepsEveryByte) {
  VOKBuffer buffer;
  std::string expected;
  std::size_t growths = 0, capacity = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    buffer.append(piece.data(), piece.size());
    expected += piece;
    // The pieces add up to 108890 bytes. Doubling from a single byte would reach that in 17
    // growths, well under the limit of 40.
    if (buffer.capacity() != capacity) {
      ++growths;
      capacity = buffer.capacity();
    }
  }
  EXPECT_EQ(buffer.view(), expected);
  // Doubling: a few dozen growths at most, not one per append.
  EXPECT_LT(growths, 40u);
}

TEST(VOKBuffer, ReservedLargeBufferKeepsBytesAcrossGrowth) {
  VOKBuffer buffer;
  buffer.reserve(kLarge);
  ASSERT_GE(buffer.capacity(), kLarge);
  // Remembered so that the append below can be shown to fill the reserved block in place.
  const std::uint8_t* const reserved = buffer.data();

  std::string expected;
  for (std::size_t i = 0; expected.size() < kLarge; ++i) expected += std::to_string(i);
  expected.resize(kLarge);
  buffer.append(expected.data(), expected.size());
  EXPECT_EQ(buffer.data(), reserved) << "a reservation that fits must not move";

  buffer.append("tail", 4);  // one more than reserved
  expected += "tail";
  // Four bytes too many must double the capacity, not extend it by four.
  EXPECT_GE(buffer.capacity(), 2 * kLarge);
  EXPECT_EQ(buffer.view(), expected);
}

TEST(VOKBuffer, ResizeZeroesNewBytes) {
  for (const std::size_t size : {std::size_t{64}, kLarge}) {
    SCOPED_TRACE(size);
    VOKBuffer buffer;
    buffer.resize(size);
    std::memset(buffer.data(), 0xAB, size);
    buffer.clear();
    // With size 64, bytes 32 to 63 may still hold 0xAB after this call. The next one, to 192, must
    // clear them as well as the added storage.
    buffer.resize(size / 2);  // reused bytes
    buffer.resize(size * 3);  // beyond the reservation
    ASSERT_EQ(buffer.size(), size * 3);
    std::size_t nonZero = 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) nonZero += buffer.data()[i] != 0;
    EXPECT_EQ(nonZero, 0u);
  }
}

TEST(VOKBuffer, MoveTransfersOwnership) {
  for (const std::size_t size : {std::size_t{10}, kLarge}) {
    SCOPED_TRACE(size);
    VOKBuffer source;
    source.resize(size);
    source.data()[size - 1] = 7;
    // An equal address after each move proves that the block changed hands without a copy.
    const std::uint8_t* const bytes = source.data();

    VOKBuffer moved(std::move(source));
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(moved.size(), size);
    EXPECT_EQ(source.data(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.size(), 0u);

    VOKBuffer assigned("old bytes");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(), bytes);
    EXPECT_EQ(assigned.data()[size - 1], 7);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

    source.append("reused", 6);  // a moved-from buffer is an empty one
    EXPECT_EQ(source.view(), "reused");
  }
}

}  // namespace
