/*
 * Turns a roster query element into a Roster value, and subscription words into enum values and
 * back. Parsing is all or nothing: the first item without a usable jid fails the whole roster,
 * while an unknown subscription word only falls back to None.
 */
#include "xmpp/roster.hpp"

namespace xmpp::roster {

namespace {
// The table holds words only, so their order must match the enumerators of Subscription.
constexpr WordTable<Subscription, 5> kSubscriptions{{"none", "from", "to", "both", "remove"}};
}  // namespace

std::string_view subscription_name(Subscription subscription) {
  return kSubscriptions.word(subscription);
}

Subscription parse_subscription(std::string_view word) {
  return kSubscriptions.find(word).value_or(Subscription::None);
}

base::Result<Roster> Roster::parse(const Element& query) {
  if (!query.is("query", kNs)) return base::fail("not a roster query: <" + query.name() + ">");
  Roster roster;
  if (auto ver = query.attr("ver")) roster.ver = std::string(*ver);
  for (const auto& item : query.children("item", kNs)) {
    auto jid_text = item.attr("jid");
    if (!jid_text) return base::fail("roster item has no jid");
    auto jid = Jid::parse(*jid_text);
    if (!jid) return std::move(jid.error()).context("roster item jid");
    Item out{.jid = std::move(*jid)};
    if (auto name = item.attr("name")) out.name = std::string(*name);
    out.subscription = parse_subscription(item.attr("subscription").value_or("none"));
    // An absent attribute compares unequal to the word, so the flag stays false.
    out.ask_subscribe = item.attr("ask") == "subscribe";
    for (const auto& group : item.children("group", kNs)) out.groups.push_back(group.text());
    roster.items.push_back(std::move(out));
  }
  return roster;
}

}  // namespace xmpp::roster
