/*
 * Reads a displayed position by handing its stanza-id child to the XEP-0359 parser.
 */
#include "xmpp/xep/0490_message_displayed_synchronization.hpp"

namespace xmpp::xep::mds {

base::Result<Displayed> Displayed::parse(const Element& element) {
  if (!element.is("displayed", kNs)) return base::fail("not a displayed element");
  const Element* stanza_id = element.child("stanza-id", sid::kNs);
  if (!stanza_id) return base::fail("displayed without stanza-id");
  auto parsed = sid::StanzaId::parse(*stanza_id);
  // An unreadable id fails the whole element; the inner error is kept, with context added.
  if (!parsed) return std::move(parsed.error()).context("displayed");
  return Displayed{std::move(*parsed)};
}

}  // namespace xmpp::xep::mds
