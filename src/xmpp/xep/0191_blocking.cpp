#include "xmpp/xep/0191_blocking.hpp"

namespace xmpp::xep::blocking {

base::Result<BlockList> parse_items(const Element& payload, std::string_view name) {
  if (!payload.is(name, kNs)) return base::fail("not a blocking " + std::string(name));
  BlockList list;
  for (const auto& item : payload.children("item", kNs)) {
    auto jid = Jid::parse(item.attr("jid").value_or(""));
    if (!jid) return std::move(jid.error()).context("blocking item jid");
    list.items.push_back(std::move(*jid));
  }
  return list;
}

}  // namespace xmpp::xep::blocking
