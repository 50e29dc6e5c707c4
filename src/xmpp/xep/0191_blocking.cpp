/*
 * Converts between blocking payloads and lists of JIDs; one unreadable item fails the whole list,
 * while no items give an empty one.
 */
#include "xmpp/xep/0191_blocking.hpp"

namespace xmpp::xep::blocking {

base::Result<BlockList> parse_items(const Element& payload, std::string_view name) {
  if (!payload.is(name, kNs)) return base::fail("not a blocking " + std::string(name));
  BlockList list;
  for (const auto& item : payload.children("item", kNs)) {
    // A missing jid attribute goes through the same parse and error path as a malformed one.
    auto jid = Jid::parse(item.attr("jid").value_or(""));
    if (!jid) return std::move(jid.error()).context("blocking item jid");
    list.items.push_back(std::move(*jid));
  }
  return list;
}

Element make_items(std::string_view name, const std::vector<Jid>& jids) {
  Element out{std::string(name), std::string(kNs)};
  for (const auto& jid : jids)
    out.append(Element("item", std::string(kNs)).set_attr("jid", jid.str()));
  return out;
}

}  // namespace xmpp::xep::blocking
