#pragma once

// XEP-0144: Roster Item Exchange: <x xmlns='http://jabber.org/protocol/rosterx'/> with
// <item action jid name/> children, each with <group/> children. Reading and writing it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/element_record.hpp"
#include "xmpp/jid.hpp"

namespace xmpp::xep::rosterx {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/rosterx";

struct RosterXItem {
  // Any text, kept as written ("add", "delete", "modify", ...).
  std::string action;
  xmpp::BareJid jid;
  std::optional<std::string> name;
  // The group names, untrimmed, in document order.
  std::vector<std::string> groups;

  bool operator==(const RosterXItem&) const = default;
};

struct RosterExchange {
  std::vector<RosterXItem> items;

  // Reads the exchange <x/>; another element is a mismatch. Fails on an item without action
  // or jid, a jid that is no bare JID, and text other than white space inside <x/> or an item.
  static record::Read<RosterExchange> from_xml(xmpp::Element x);
  // <x/> with the items in order: "action", "jid", "name" when present, then the groups.
  xmpp::Element to_element() const;

  bool operator==(const RosterExchange&) const = default;
};

}  // namespace xmpp::xep::rosterx
