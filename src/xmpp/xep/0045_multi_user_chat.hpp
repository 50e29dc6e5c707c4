#pragma once

// XEP-0045: Multi-User Chat, the muc#user payload (section 15.2 and the status codes of
// section 15.6): <x xmlns='http://jabber.org/protocol/muc#user'/> with its <status code/>
// children and its items (role, affiliation, real JID and nick, section 7.2), and the
// recognition of the <x xmlns='http://jabber.org/protocol/muc'/> of a join (section 7.2).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"

namespace xmpp::xep::muc {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/muc";
inline constexpr std::string_view kUserNs = "http://jabber.org/protocol/muc#user";

// The status codes this library knows; others are dropped when read.
enum class Status : std::uint16_t {
  NonAnonymous = 100,
  AffiliationChanged = 101,
  UnavailableShown = 102,
  UnavailableNotShown = 103,
  ConfigurationChanged = 104,
  SelfPresence = 110,
  LoggingEnabled = 170,
  LoggingDisabled = 171,
  NowNonAnonymous = 172,
  NowSemiAnonymous = 173,
  RoomCreated = 201,
  NickAssigned = 210,
  Banned = 301,
  NickChanged = 303,
  Kicked = 307,
  RemovedAffiliation = 321,
  RemovedMembersOnly = 322,
  RemovedShutdown = 332,
  RemovedError = 333,
};

enum class Role : std::uint8_t { Moderator, Participant, Visitor, None };
enum class Affiliation : std::uint8_t { Owner, Admin, Member, Outcast, None };

struct Item {
  std::optional<Affiliation> affiliation;
  std::optional<Role> role;
  std::optional<Jid> jid;
  std::optional<std::string> nick;
};

struct MucUser {
  // The known status codes in document order.
  std::vector<Status> statuses;
  std::vector<Item> items;

  // Reads the muc#user <x/>; fails on another element, and on an item with an unknown role
  // or affiliation or an invalid jid.
  static base::Result<MucUser> parse(const Element& x);
  // The first child of `stanza` that reads as a muc#user element.
  static std::optional<MucUser> first_of(const Element& stanza);

  bool has_status(Status status) const;
};

// Whether the element is the <x/> a presence carries to join a room.
bool is_join(const Element& element);
// The join <x/> without password; with `no_history`, a <history maxstanzas='0'/> child asks
// the room for no history.
Element make_join(bool no_history);

}  // namespace xmpp::xep::muc
