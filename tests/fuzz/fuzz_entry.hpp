#pragma once

// The entry of a fuzzer, shared by its libFuzzer target and its seed test.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
