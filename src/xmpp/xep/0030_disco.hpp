#pragma once

// XEP-0030: Service Discovery, the disco#info query and its answer (sections 3.1 and 3.2):
// identities, features, the node a query names and the extended information forms of XEP-0128;
// and the disco#items query with the items of its answer (section 4).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0004_data_forms.hpp"

namespace xmpp::xep::disco {

inline constexpr std::string_view kInfoNs = "http://jabber.org/protocol/disco#info";
inline constexpr std::string_view kItemsNs = "http://jabber.org/protocol/disco#items";

struct Identity {
  std::string category;
  std::string type;
  std::optional<std::string> name;
  // The identity's xml:lang.
  std::optional<std::string> lang;

  bool operator==(const Identity&) const = default;
};

// A disco#info query (a request, or the answer that lists identities and features).
struct DiscoInfo {
  std::optional<std::string> node;
  std::vector<Identity> identities;
  std::vector<std::string> features;
  // XEP-0128 forms, as received.
  std::vector<data_forms::DataForm> extensions;

  // Reads <query xmlns='http://jabber.org/protocol/disco#info'/>. Fails on another element,
  // an identity without category or type, a feature without var and a form that does not
  // parse.
  static base::Result<DiscoInfo> parse(const Element& query);
  Element to_element() const;

  bool operator==(const DiscoInfo&) const = default;
};

struct Item {
  Jid jid;
  std::optional<std::string> node;
  std::optional<std::string> name;

  bool operator==(const Item&) const = default;
};

// A disco#items query (a request, or the answer that lists items).
struct DiscoItems {
  std::optional<std::string> node;
  std::vector<Item> items;

  // Reads <query xmlns='http://jabber.org/protocol/disco#items'/>. Fails on another element and
  // an item without a jid or whose jid does not parse.
  static base::Result<DiscoItems> parse(const Element& query);
  Element to_element() const;

  bool operator==(const DiscoItems&) const = default;
};

}  // namespace xmpp::xep::disco
