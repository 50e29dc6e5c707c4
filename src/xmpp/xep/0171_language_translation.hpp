#pragma once

// XEP-0171 language translation descriptors (<x xmlns='urn:xmpp:langtrans'/> holding
// <translation/> elements) and the XEP-0422 fastening that attaches a translated body to an
// earlier message (<apply-to id/> holding one such <x/> and <external name='body'/>).
// Reading them from a message's payloads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xmpp/element.hpp"

namespace xmpp::xep::langtrans {

inline constexpr std::string_view kNs = "urn:xmpp:langtrans";

// One descriptor: the language of one body of the same message and where it came from.
struct Translation {
  std::string destination_lang;
  std::optional<std::string> source_lang;
  std::optional<std::string> engine;
  std::optional<bool> reviewed;

  bool operator==(const Translation&) const = default;
};

// The descriptors of the first <x/> that reads (possibly none); empty when none reads.
std::vector<Translation> parse(xmpp::ElementRange payloads);

// The first <apply-to/> that reads decides: its id and its one descriptor, when its external
// payload is the body and its <x/> holds exactly one descriptor; nothing otherwise.
std::optional<std::pair<std::string, Translation>> parse_fastened(xmpp::ElementRange payloads);

}  // namespace xmpp::xep::langtrans
