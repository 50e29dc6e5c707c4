#pragma once

// Classification of inbound IQ stanzas: requests from other entities (ping, service
// discovery), pushes from the own server (roster, blocklist) and roster results no request
// claimed. What is owed to the requester goes into the outcome's replies. Also the feature
// list the client advertises.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessarin_data/db/roster_item.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/roster.hpp"
#include "xmpp/xep/0030_disco.hpp"

namespace tessarin_proto::engine::inbound::iq {

// The log target of this module.
inline constexpr std::string_view kLogTarget = "tessarin_proto::engine::inbound::iq";

struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};

struct GetIq {
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct DiscoInfo {
    std::optional<std::string> node;
    bool operator==(const DiscoInfo&) const = default;
  };

  std::string id;
  std::optional<xmpp::Jid> from;
  std::variant<Ping, DiscoInfo, Unsupported> request;

  // The reply owed (none without `from`).
  InboundOutcome handle() const;
};

struct SetIq {
  struct Block {
    std::vector<xmpp::Jid> jids;
    bool operator==(const Block&) const = default;
  };
  struct Unblock {
    // Empty: unblock everyone.
    std::vector<xmpp::Jid> jids;
    bool operator==(const Unblock&) const = default;
  };

  std::string id;
  std::optional<xmpp::Jid> from;
  std::variant<Block, Unblock, xmpp::roster::Roster, Unsupported> request;

  // Pushes are taken only from the own server: without `from`, or from the own bare JID
  // with or without a resource.
  InboundOutcome handle(std::string_view own_bare_jid) const;
};

struct ResultIq {
  std::optional<xmpp::Jid> from;
  std::optional<xmpp::roster::Roster> roster;

  // A roster result replaces the whole roster, so it is taken only from the own server, as
  // pushes are: without `from`, or from the own bare JID with or without a resource.
  InboundOutcome handle(std::string_view own_bare_jid) const;
};

// An IQ reduced to what the handlers need; an error IQ (or an IQ without a readable type or
// addresses) is ignored.
struct ParsedIq {
  struct Ignored {
    bool operator==(const Ignored&) const = default;
  };

  std::variant<Ignored, GetIq, SetIq, ResultIq> value;

  static ParsedIq from(const xmpp::Element& iq);
  // The outcome of the form's handler; empty for an ignored IQ.
  InboundOutcome handle(std::string_view own_bare_jid) const;
};

tessarin_data::db::roster::RosterItem roster_item_from(const xmpp::roster::Item& item);

// The features the client advertises, each once, in ascending byte order; "attention" only
// while the attention setting is on.
std::set<std::string> client_features();
// What the client says of itself in service discovery: the identity client/phone "Tessarin"
// (en) and client_features(), without node.
xmpp::xep::disco::DiscoInfo client_disco_info();

}  // namespace tessarin_proto::engine::inbound::iq
