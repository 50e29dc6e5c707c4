#pragma once

// The rich-text fuzzer: every input goes through the three ways text becomes rich text (the
// message renderer, linkify and the sanitiser), and every output is checked against what the
// rich-text view may be given. Shared by the libFuzzer target and the corpus tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace render_fuzz {

// What is wrong with one output: invalid UTF-8, an element, attribute or link target outside
// the policy, a stray "<", a placeholder character left over; empty when nothing is.
// `styled`: the renderer's output, whose code and pre carry their fixed inline styles.
std::string policy_violation(std::string_view html, bool styled);

// Runs the input through the three entry points; the first violation found, or empty.
std::string check_input(std::string_view input);

}  // namespace render_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
