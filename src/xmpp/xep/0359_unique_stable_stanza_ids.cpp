/*
 * Reads the two kinds of stanza id, checking name and namespace before the required attributes.
 */
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"

namespace xmpp::xep::sid {

base::Result<StanzaId> StanzaId::parse(const Element& element) {
  if (!element.is("stanza-id", kNs)) return base::fail("not a stanza-id element");
  auto id = element.attr("id");
  auto by = element.attr("by");
  if (!id || !by) return base::fail("stanza-id without id or by");
  auto jid = Jid::parse(*by);
  // A by that is present but unreadable refuses the whole element; the JID parser's own error is
  // kept and given the attribute as context.
  if (!jid) return std::move(jid.error()).context("stanza-id by");
  return StanzaId{std::string(*id), std::move(*jid)};
}

base::Result<OriginId> OriginId::parse(const Element& element) {
  if (!element.is("origin-id", kNs)) return base::fail("not an origin-id element");
  auto id = element.attr("id");
  if (!id) return base::fail("origin-id without id");
  return OriginId{std::string(*id)};
}

}  // namespace xmpp::xep::sid
