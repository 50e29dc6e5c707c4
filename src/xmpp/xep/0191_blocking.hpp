#pragma once

// XEP-0191: Blocking Command (sections 3.3 and 3.4): the <block/> and <unblock/> payloads of
// blocklist pushes, each a list of items. An <unblock/> without items means the whole list.

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"

namespace xmpp::xep::blocking {

inline constexpr std::string_view kNs = "urn:xmpp:blocking";

struct BlockList {
  std::vector<Jid> items;
  bool operator==(const BlockList&) const = default;
};

// Reads <block/> or <unblock/> (as `name` says). Fails on another element and on an item
// without a valid jid.
base::Result<BlockList> parse_items(const Element& payload, std::string_view name);
// <blocklist/>, <block/> or <unblock/> (as `name` says) with one <item jid/> per JID.
Element make_items(std::string_view name, const std::vector<Jid>& jids);

}  // namespace xmpp::xep::blocking
