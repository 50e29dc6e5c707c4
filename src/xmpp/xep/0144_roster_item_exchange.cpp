#include "xmpp/xep/0144_roster_item_exchange.hpp"

#include "xmpp/element_text.hpp"

namespace xmpp::xep::rosterx {

namespace {

base::Result<RosterXItem> parse_item(const xmpp::Element& item) {
  auto action = item.attr("action");
  if (!action)
    return base::fail("Required attribute field 'action' on RosterXItem element missing.");
  auto jid_text = item.attr("jid");
  if (!jid_text)
    return base::fail("Required attribute field 'jid' on RosterXItem element missing.");
  auto jid = xmpp::BareJid::parse(*jid_text);
  if (!jid) return jid.error();
  if (element_text::has_stray_text(item)) return base::fail("Unexpected text content");
  RosterXItem out{std::string(*action), std::move(*jid), std::nullopt, {}};
  if (auto name = item.attr("name")) out.name = std::string(*name);
  for (const auto& group : item.children("group", kNs)) out.groups.push_back(group.text());
  return out;
}

}  // namespace

base::Result<RosterExchange> RosterExchange::parse(const xmpp::Element& x) {
  if (!x.is("x", kNs)) return base::fail("not a roster exchange element");
  if (element_text::has_stray_text(x)) return base::fail("Unexpected text content");
  RosterExchange out;
  for (const auto& item : x.children("item", kNs)) {
    auto parsed = parse_item(item);
    if (!parsed) return parsed.error();
    out.items.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace xmpp::xep::rosterx
