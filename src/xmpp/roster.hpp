#pragma once

// The roster of RFC 6121 section 2: the <query xmlns='jabber:iq:roster'/> payload of roster
// results and pushes, with its items and the optional roster version (section 2.6).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"

namespace xmpp::roster {

inline constexpr std::string_view kNs = "jabber:iq:roster";

enum class Subscription : std::uint8_t { None, From, To, Both, Remove };

// "none", "from", "to", "both", "remove".
std::string_view subscription_name(Subscription subscription);
// The state of a subscription word; any word that is none of the five reads as None.
Subscription parse_subscription(std::string_view word);

struct Item {
  Jid jid;
  std::optional<std::string> name;
  // Absent reads as None.
  Subscription subscription = Subscription::None;
  // ask="subscribe": the user's subscription request is pending.
  bool ask_subscribe = false;
  std::vector<std::string> groups;

  bool operator==(const Item&) const = default;
};

struct Roster {
  std::optional<std::string> ver;
  std::vector<Item> items;

  // Reads <query xmlns='jabber:iq:roster'/>. Fails on another element and on an item
  // without a valid jid.
  static base::Result<Roster> parse(const Element& query);

  bool operator==(const Roster&) const = default;
};

}  // namespace xmpp::roster
