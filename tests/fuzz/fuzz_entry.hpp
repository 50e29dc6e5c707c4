#pragma once

// The entry of the inbound stanza fuzzer, shared by the libFuzzer target and the seed test.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
