/*
 * Turns a resolved mention into XML and finds which stretch of the message it refers to.
 * build_mention and build_reference both get their span through set_span, which relies on
 * locate_mention_span, so the two elements for one person agree on position when given the same
 * text and name. A name that is not found costs only the span; the element is still built.
 */
#include "tessarin_proto/engine/mentions.hpp"

#include "base/utf8.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/format.hpp"

namespace tessarin_proto::engine::mentions {

namespace {

using tessarin_core::models::kMentionsNs;

void set_span(std::optional<std::uint32_t>& begin, std::optional<std::uint32_t>& end,
              std::string_view text, std::string_view name) {
  if (auto span = locate_mention_span(text, name)) {
    begin = span->first;
    end = span->second;
  }
}

}  // namespace

xmpp::Element MentionIndividual::to_element() const {
  xmpp::Element out("mention", std::string(kMentionsNs));
  if (begin) out.set_attr("begin", std::to_string(*begin));
  if (end) out.set_attr("end", std::to_string(*end));
  if (occupant_id) out.set_attr("occupantid", *occupant_id);
  if (jid) out.set_attr("jid", *jid);
  return out;
}

xmpp::Element MentionGroupRef::to_element() const {
  return xmpp::Element("mention", std::string(kMentionsNs)).set_attr("mentions", mentions);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> locate_mention_span(std::string_view text,
                                                                           std::string_view name) {
  const auto ranges = tessarin_core::format::nick_ranges(text, name);
  if (ranges.empty()) return std::nullopt;
  auto chosen = ranges.front();
  for (const auto& range : ranges) {
    // A name at offset 0 has no byte before it, so the offset is tested first. Comparing one byte
    // is enough, since "@" never occurs inside a multi-byte UTF-8 sequence.
    if (range.start != 0 && text[range.start - 1] == '@') {
      chosen = range;
      break;
    }
  }
  // The ranges are byte offsets while the span counts code points. In "é @bob" the name starts at
  // byte 4, but three code points precede it, so the result is [3, 6).
  const auto begin = base::scalar_count(text.substr(0, chosen.start));
  const auto length = base::scalar_count(text.substr(chosen.start, chosen.end - chosen.start));
  return std::pair{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(begin + length)};
}

std::optional<xmpp::Element> build_mention(std::string_view text,
                                           const outbound::ResolvedMention& mention) {
  using Individual = outbound::ResolvedMention::Individual;
  if (const auto* group = std::get_if<tessarin_core::models::MentionGroup>(&mention.value)) {
    return MentionGroupRef{std::string(kMentionsNs) + "#" +
                           std::string(tessarin_core::enums::as_protocol(*group))}
        .to_element();
  }
  const auto& person = std::get<Individual>(mention.value);
  MentionIndividual out;
  // With both present only the occupant id is written here; build_reference is the one that
  // carries the JID.
  if (person.occupant_id && !person.occupant_id->empty()) {
    out.occupant_id = person.occupant_id;
  } else if (person.jid) {
    out.jid = person.jid->str();
  } else {
    return std::nullopt;
  }
  set_span(out.begin, out.end, text, person.text);
  return out.to_element();
}

Reference build_reference(std::string_view text, std::string_view name, const xmpp::BareJid& jid) {
  Reference out{"mention", "xmpp:" + jid.str(), std::nullopt, std::nullopt};
  set_span(out.begin, out.end, text, name);
  return out;
}

}  // namespace tessarin_proto::engine::mentions
