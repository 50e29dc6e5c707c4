#pragma once

// The mention elements an outgoing group message carries beside its text: the own mention
// element of "urn:xmpp:mentions:0" for a person or a group of the room, and a reference of
// type "mention" for a person whose JID is known. Spans count code points of the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tessarin_core/models/mention.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0372_references.hpp"

namespace tessarin_proto::engine::outbound {

// One mention of an outgoing group message with its person resolved.
struct ResolvedMention {
  struct Individual {
    // The name as written in the message text.
    std::string text;
    std::optional<std::string> occupant_id;
    std::optional<xmpp::BareJid> jid;
    bool operator==(const Individual&) const = default;
  };

  std::variant<tessarin_core::models::MentionGroup, Individual> value;

  bool operator==(const ResolvedMention&) const = default;
};

}  // namespace tessarin_proto::engine::outbound

namespace tessarin_proto::engine::mentions {

using xmpp::xep::references::Reference;

// <mention begin? end? occupantid? jid?/>.
struct MentionIndividual {
  std::optional<std::uint32_t> begin;
  std::optional<std::uint32_t> end;
  std::optional<std::string> occupant_id;
  std::optional<std::string> jid;

  xmpp::Element to_element() const;
  bool operator==(const MentionIndividual&) const = default;
};

// <mention mentions='urn:xmpp:mentions:0#group'/>.
struct MentionGroupRef {
  std::string mentions;

  xmpp::Element to_element() const;
  bool operator==(const MentionGroupRef&) const = default;
};

// Where `name` stands in `text` as a whole nick, in code points [begin, end): the first
// occurrence written after an "@", else the first occurrence; nothing when there is none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> locate_mention_span(std::string_view text,
                                                                           std::string_view name);

// The mention element of one mention: a group's URI; for a person the occupant id when it is
// not empty, else the JID, with the span of the name. Nothing for a person with neither.
std::optional<xmpp::Element> build_mention(std::string_view text,
                                           const outbound::ResolvedMention& mention);

// The reference of type "mention" to "xmpp:" and the JID, with the span of the name.
Reference build_reference(std::string_view text, std::string_view name, const xmpp::BareJid& jid);

}  // namespace tessarin_proto::engine::mentions
