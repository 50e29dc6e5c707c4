#pragma once

// XEP-0478: Stream Limits Advertisement (section 3): the <limits/> stream feature with the
// largest stanza the server accepts and how long it keeps a silent stream open.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::stream_limits {

inline constexpr std::string_view kNs = "urn:xmpp:stream-limits:0";

// The stream feature <limits xmlns='urn:xmpp:stream-limits:0'/>.
bool is_feature(const Element& e);

struct Limits {
  // The largest stanza in bytes the server accepts.
  std::optional<std::uint64_t> max_bytes;
  // After this many seconds of silence the server may close the stream.
  std::optional<std::uint32_t> idle_seconds;

  // Reads <limits/>. A limit whose text is no decimal number fails.
  static base::Result<Limits> parse(const Element& limits);
  bool operator==(const Limits&) const = default;
};

}  // namespace xmpp::xep::stream_limits
