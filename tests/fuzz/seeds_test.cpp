// Runs a fuzzer's entry over its seed inputs, so that an ordinary build (and a sanitized one)
// checks that the entry works and every seed passes without fault.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_entry.hpp"

namespace {

TEST(FuzzSeeds, EverySeedPasses) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TESSARIN_FUZZ_SEEDS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        0)
        << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 10u);
}

}  // namespace
