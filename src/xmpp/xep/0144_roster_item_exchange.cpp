/*
 * Reads an exchange by parsing its items one by one, and writes it back in the same order. One bad
 * item fails the whole exchange, so a caller does not get part of a list.
 */
#include "xmpp/xep/0144_roster_item_exchange.hpp"

namespace xmpp::xep::rosterx {

namespace {

// The checks run in the order action, jid, text, so an item with several mistakes reports the
// first of these.
base::Result<RosterXItem> parse_item(const xmpp::Element& item) {
  auto action = record::required_attr(item, "action", "RosterXItem");
  if (!action) return action.error();
  auto jid_text = record::required_attr(item, "jid", "RosterXItem");
  if (!jid_text) return jid_text.error();
  auto jid = xmpp::BareJid::parse(*jid_text);
  if (!jid) return jid.error();
  if (auto text = record::check_no_text(item); !text) return text.error();
  RosterXItem out{std::string(*action), std::move(*jid), std::nullopt, {}};
  if (auto name = item.attr("name")) out.name = std::string(*name);
  for (const auto& group : item.children("group", kNs)) out.groups.push_back(group.text());
  return out;
}

base::Result<RosterExchange> read_exchange(const xmpp::Element& x) {
  RosterExchange out;
  auto walked = record::walk_children(x, [&](const xmpp::Element& item) -> base::Result<void> {
    // Children with another name or namespace are passed over, not refused.
    if (!item.is("item", kNs)) return base::ok();
    auto parsed = parse_item(item);
    if (!parsed) return parsed.error();
    out.items.push_back(std::move(*parsed));
    return base::ok();
  });
  if (!walked) return walked.error();
  return out;
}

}  // namespace

// The element is moved in, and a mismatch hands it back to the caller.
record::Read<RosterExchange> RosterExchange::from_xml(xmpp::Element x) {
  return record::read_as<RosterExchange>(std::move(x), "x", kNs, read_exchange);
}

xmpp::Element RosterExchange::to_element() const {
  xmpp::Element x("x", std::string(kNs));
  for (const auto& item : items) {
    xmpp::Element e("item", std::string(kNs));
    e.set_attr("action", item.action);
    e.set_attr("jid", item.jid.str());
    // An empty name is still written, since it differs from an absent one when read back.
    if (item.name) e.set_attr("name", *item.name);
    for (const auto& group : item.groups) {
      e.append(xmpp::Element("group", std::string(kNs)).append_text(group));
    }
    x.append(std::move(e));
  }
  return x;
}

}  // namespace xmpp::xep::rosterx
