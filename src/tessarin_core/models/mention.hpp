#pragma once

// Explicit mentions of people and groups ("urn:xmpp:mentions:0"), the permission levels rooms
// set for group mentions, and the tests whether a role meets a level and whether a mention
// addresses the account. Part of tessarin_core::models.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessarin_core/enum_table.hpp"
#include "xmpp/jid.hpp"

namespace xmpp {
class Element;
}

namespace tessarin_core::models {

struct XmppMessage;

// The namespace of mention elements.
inline constexpr std::string_view kMentionsNs = "urn:xmpp:mentions:0";

// A group of room members; its protocol word is the fragment word used after "#" in elements
// and after "group:" in composed text (enums::from_protocol reads it, none for other words).
enum class MentionGroup {
  Channel,
  Space,
  Server,
  Moderators,
  Participants,
  Visitors,
  Owner,
  Admin,
  Member,
  NoneAff,
  Hats,
};

// How the mentioned party asked to be alerted.
enum class MentionNotify { Normal, Active, Suppressed };

// The least room role a kind of group mention needs. Its words are read with
// enums::from_protocol: "moderators", "participants", every other text Nobody.
enum class PermLevel { Nobody, Participants, Moderators };

// A room's rules for mentions: how many one message may carry (none: no limit) and the level
// each kind of mention needs.
struct RoomMentionPermissions {
  std::optional<std::uint32_t> count;
  PermLevel individual = PermLevel::Nobody;
  PermLevel channel = PermLevel::Nobody;
  PermLevel associations = PermLevel::Nobody;
  PermLevel space = PermLevel::Nobody;
  PermLevel server = PermLevel::Nobody;
  PermLevel hats = PermLevel::Nobody;

  bool operator==(const RoomMentionPermissions&) const = default;
};

// Who is mentioned: one person (by JID, occupant id or both) or a group.
struct MentionTarget {
  struct Individual {
    std::optional<xmpp::Jid> jid;
    std::optional<std::string> occupant_id;
    bool operator==(const Individual&) const = default;
  };

  std::variant<Individual, MentionGroup> value;

  bool operator==(const MentionTarget&) const = default;
};

struct ExplicitMention {
  MentionTarget target;
  MentionNotify notify = MentionNotify::Normal;
  // Start and end of the mention in the message text, as the sender gives them.
  std::optional<std::uint32_t> begin;
  std::optional<std::uint32_t> end;

  bool operator==(const ExplicitMention&) const = default;
};

// The mentions of one message, as the chat view hands them to the interface.
struct MentionData {
  std::vector<ExplicitMention> explicit_mentions;
  std::vector<xmpp::Jid> reference_jids;

  // Copies of the message's explicit mentions and reference JIDs.
  static MentionData from(const XmppMessage& message);

  bool operator==(const MentionData&) const = default;
};

// Reads one `mention` element: a group by the fragment word after the last "#" of its
// `mentions` attribute, else a person by `jid` (bare or full) and `occupantid`; `noping` or
// `active` children set the alert; `begin` and `end` are unsigned 32-bit decimals with an
// optional "+". None when the element names nobody.
std::optional<ExplicitMention> read_mention(const xmpp::Element& mention);
// The mentions read from a message's `mention` children, in document order.
std::vector<ExplicitMention> read_mentions(const xmpp::Element& message);

// Whether an occupant with `role` may use a group mention that needs `level`.
bool role_satisfies(PermLevel level, std::string_view role);

// Whether a mention addresses the account in a room: groups by the account's role or
// affiliation, individuals by occupant id or by the exact, non-empty own JID text.
bool mention_addresses_self(const ExplicitMention& mention, std::string_view own_jid,
                            std::string_view role, std::string_view affiliation,
                            std::optional<std::string_view> own_occupant_id);

}  // namespace tessarin_core::models

template <>
struct tessarin_core::enums::Table<tessarin_core::models::MentionGroup> {
  using E = tessarin_core::models::MentionGroup;
  static constexpr std::array<Variant<E>, 11> variants{{
      {E::Channel, "Channel", "channel"},
      {E::Space, "Space", "space"},
      {E::Server, "Server", "server"},
      {E::Moderators, "Moderators", "moderators"},
      {E::Participants, "Participants", "participants"},
      {E::Visitors, "Visitors", "visitors"},
      {E::Owner, "Owner", "owner"},
      {E::Admin, "Admin", "admin"},
      {E::Member, "Member", "member"},
      {E::NoneAff, "NoneAff", "none"},
      {E::Hats, "Hats", "hats"},
  }};
};

template <>
struct tessarin_core::enums::Table<tessarin_core::models::MentionNotify> {
  using E = tessarin_core::models::MentionNotify;
  static constexpr std::array<Variant<E>, 3> variants{{
      {E::Normal, "Normal"},
      {E::Active, "Active"},
      {E::Suppressed, "Suppressed"},
  }};
};

template <>
struct tessarin_core::enums::Table<tessarin_core::models::PermLevel> {
  using E = tessarin_core::models::PermLevel;
  static constexpr std::array<Variant<E>, 3> variants{{
      {E::Nobody, "Nobody"},
      {E::Participants, "Participants", "participants"},
      {E::Moderators, "Moderators", "moderators"},
  }};
  static constexpr E fallback = E::Nobody;
};
