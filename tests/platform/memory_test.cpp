// The memory check that stands before every large block.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/memory.h"

// MemoryFits must accept zero and sizes well within AvailableMemory, and refuse sizes past it,
// including 1 TiB and UINT64_MAX, the largest value the argument can hold.
TEST(PlatformMemory, SizesAreComparedWithWhatTheMachineHas) {
  const std::uint64_t available = platform::AvailableMemory();
  ASSERT_GT(available, 0u);
  EXPECT_TRUE(platform::MemoryFits(0));
  EXPECT_TRUE(platform::MemoryFits(std::uint64_t{1} << 20));
  EXPECT_TRUE(platform::MemoryFits(available / 4));
  EXPECT_FALSE(platform::MemoryFits(available * 2 + (std::uint64_t{1} << 30)));
  EXPECT_FALSE(platform::MemoryFits(std::uint64_t{1} << 40));
  EXPECT_FALSE(platform::MemoryFits(UINT64_MAX));
}
