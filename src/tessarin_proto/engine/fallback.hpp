#pragma once

// The fallback marks an outgoing message carries for clients that do not know one of its
// extensions (the record and its XML form are xmpp::xep::fallback::Fallback).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/xep/0428_fallback_indication.hpp"

namespace tessarin_proto::engine::fallback {

using xmpp::xep::fallback::Fallback;
using xmpp::xep::fallback::FallbackBody;

// A fallback for `for_ns`: one body without language over [start, end) when `langs` is empty,
// else one body per language, in order, each over the same range.
Fallback build_fallback(std::string_view for_ns, const std::vector<std::string>& langs,
                        std::uint32_t start, std::uint32_t end);

}  // namespace tessarin_proto::engine::fallback
