#pragma once

// XEP-0198: Stream Management (sections 3 to 5): the stream feature, enabling (<enable/>,
// <enabled/>, <failed/>), acknowledgements (<r/>, <a/>) and resumption (<resume/>,
// <resumed/>), and the stream error for an acknowledgement of stanzas that were never sent
// (section 4). Counters are unsigned 32-bit and wrap to 0 after 2^32 - 1 (section 4).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"

namespace xmpp::xep::stream_management {

inline constexpr std::string_view kNs = "urn:xmpp:sm:3";

// The stream feature <sm xmlns='urn:xmpp:sm:3'/>.
bool is_feature(const Element& e);

// <enable/>: asks the server to enable stream management, resumable when `resume` is set, with
// the longest resumption time the client would like (the server decides).
struct Enable {
  bool resume = true;
  std::optional<std::uint32_t> max;
  Element to_element() const;
};

// <enabled/>: the server enabled stream management. `id` identifies the session for
// resumption; the session is resumable when `resume` is set and there is an id.
struct Enabled {
  std::optional<std::string> id;
  bool resume = false;
  // The longest time in seconds the server keeps the session resumable.
  std::optional<std::uint32_t> max;
  // Where to reconnect to resume ("host" or "host:port").
  std::optional<std::string> location;

  static base::Result<Enabled> parse(const Element& e);
  bool operator==(const Enabled&) const = default;
};

// <resume/>: asks to resume the session `previd`, telling the server how many of its stanzas
// the client handled.
struct Resume {
  std::uint32_t h = 0;
  std::string previd;
  Element to_element() const;
};

// <resumed/>: the session was resumed; `h` is the count of the client's stanzas the server
// handled.
struct Resumed {
  std::uint32_t h = 0;
  std::string previd;
  static base::Result<Resumed> parse(const Element& e);
  bool operator==(const Resumed&) const = default;
};

// <failed/>: enabling or resuming failed. On a failed resumption the server may tell how many
// of the client's stanzas it handled.
struct Failed {
  std::optional<std::uint32_t> h;
  std::optional<StanzaErrorCondition> condition;
  static base::Result<Failed> parse(const Element& e);
  // The condition's name, "undefined-condition" when none was given.
  std::string_view condition_name() const;
  bool operator==(const Failed&) const = default;
};

// <r/>: the request for an acknowledgement.
Element request();
bool is_request(const Element& e);

// <a h='...'/>: the acknowledgement.
struct Answer {
  std::uint32_t h = 0;
  Element to_element() const;
  static base::Result<Answer> parse(const Element& e);
  bool operator==(const Answer&) const = default;
};
bool is_answer(const Element& e);

// The stream error for an acknowledgement that counts more stanzas than were sent:
// undefined-condition with <handled-count-too-high h='...' send-count='...'/>.
StreamError handled_count_too_high(std::uint32_t h, std::uint32_t send_count);

}  // namespace xmpp::xep::stream_management
