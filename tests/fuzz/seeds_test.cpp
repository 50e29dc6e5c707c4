// Runs the fuzzer's entry over the seed stanzas, so that an ordinary build checks that the
// entry works and the seeds are classified without fault.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "inbound_stanza_fuzz.hpp"

namespace {

TEST(InboundStanzaFuzzSeeds, EverySeedIsClassified) {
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
