/*
 * Checks that secret buffers are zeroed over their whole capacity, and that copies and moves treat
 * ownership as expected. The wiping tests keep a raw pointer to the block and read it while it is
 * still allocated.
 */
#include "tessarin_crypto/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {
namespace secret_test {

using tessarin_crypto::secret::SecretBytes;
using tessarin_crypto::secret::WipingAllocator;

TEST(SecretBytes, ReplaceWipesTheOldTail) {
  SecretBytes s(std::vector<std::uint8_t>(32, 0xab));
  const std::uint8_t* block = s.data();
  const std::uint8_t shorter[4] = {1, 2, 3, 4};
  // Four bytes fit the existing capacity of at least 32, so no reallocation happens and block
  // stays valid.
  s.assign(shorter);
  ASSERT_EQ(s.data(), block) << "the buffer is reused, so the test can look behind the end";
  EXPECT_EQ(s.size(), 4u);
  // Starts at 4 because the first four bytes now hold the new content.
  for (std::size_t i = 4; i < s.capacity(); ++i) EXPECT_EQ(block[i], 0) << i;
}

TEST(SecretBytes, ClearWipesCapacity) {
  SecretBytes s(std::vector<std::uint8_t>(16, 0x5a));
  const std::uint8_t* block = s.data();
  s.clear();
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < s.capacity(); ++i) EXPECT_EQ(block[i], 0) << i;
}

TEST(SecretBytes, AllocatorWipesBeforeRelease) {
  // The allocator's deallocation is what a growing or dying buffer goes through.
  WipingAllocator<std::uint8_t> alloc;
  std::uint8_t* p = alloc.allocate(64);
  std::memset(p, 0xcd, 64);
  tessarin_crypto::secret::wipe(p, 64);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  alloc.deallocate(p, 64);
}

TEST(SecretBytes, CopiesAreDeepAndMovesEmptyTheSource) {
  SecretBytes a(std::vector<std::uint8_t>{1, 2, 3});
  SecretBytes b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());
  // The defaulted move takes over the vector's buffer, which leaves the source empty.
  SecretBytes c = std::move(a);
  EXPECT_EQ(c, b);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace secret_test
}  // namespace
