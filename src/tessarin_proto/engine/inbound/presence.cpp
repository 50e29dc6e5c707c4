/*
 * Turns a presence stanza into an InboundOutcome, choosing the handling by its type and by whether
 * the sender is known to be a room. Contact presences become update events, occupant presences
 * become occupant entries plus events about the own join or removal, and error presences from a
 * room become join failures. Subscription types map to events or to a direct reply.
 * route_room_presence sits in front of this for senders known to be rooms, handing occupant
 * presences to route_presence and otherwise taking just the room's avatar. No state is kept
 * between calls.
 */
#include "tessarin_proto/engine/inbound/presence.hpp"

#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/jid_text.hpp"
#include "tessarin_core/models/presence.hpp"
#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0115_caps.hpp"
#include "xmpp/xep/0153_vcard_update.hpp"
#include "xmpp/xep/0172_nick.hpp"
#include "xmpp/xep/0319_idle.hpp"
#include "xmpp/xep/0421_occupant_id.hpp"

namespace tessarin_proto::engine::inbound::presence {

namespace {

namespace muc = xmpp::xep::muc;
using events::AppEvent;
using events::MucJoinFailureKind;

// Counted in decoded characters, not bytes, so a status of 200 two-byte characters takes 400 bytes
// and is kept whole.
constexpr std::size_t kMaxStatusChars = 200;

// The statuses that remove the own occupant, in the order they are looked up.
struct Removal {
  muc::Status status;
  std::string_view text;
  MucJoinFailureKind kind;
};
// The order matters because one presence can carry several statuses and the first match wins. With
// both RemovedError and Kicked set, the user is told about technical reasons and not about being
// removed by someone.
constexpr std::array<Removal, 6> kRemovals{{
    {muc::Status::RemovedError, "You were removed from this channel for technical reasons",
     MucJoinFailureKind::Transient},
    {muc::Status::RemovedShutdown, "This channel's server is shutting down",
     MucJoinFailureKind::Transient},
    {muc::Status::Banned, "You are banned from this channel", MucJoinFailureKind::Denied},
    {muc::Status::RemovedMembersOnly, "This channel is now members-only",
     MucJoinFailureKind::Denied},
    {muc::Status::Kicked, "You were removed from this channel", MucJoinFailureKind::Transient},
    {muc::Status::RemovedAffiliation, "You no longer have access to this channel",
     MucJoinFailureKind::Transient},
}};

// Fallback wording, used when the error brings no readable text of its own. A missing condition is
// handled like UndefinedCondition and ends in the general message.
std::string_view join_error_text(std::optional<xmpp::StanzaErrorCondition> condition) {
  using C = xmpp::StanzaErrorCondition;
  switch (condition.value_or(C::UndefinedCondition)) {
    case C::Conflict:
      return "That nickname is already in use in this channel";
    case C::Forbidden:
      return "You are banned from this channel";
    case C::Gone:
      return "This channel no longer exists";
    case C::ItemNotFound:
      return "This channel does not exist";
    case C::NotAllowed:
      return "Joining this channel is not allowed";
    case C::NotAuthorized:
      return "This channel needs a password";
    case C::RegistrationRequired:
      return "This channel is members-only";
    case C::RemoteServerNotFound:
    case C::RemoteServerTimeout:
      return "This channel's server is unreachable";
    case C::ServiceUnavailable:
      return "This channel is full";
    default:
      return "Could not join channel";
  }
}

// The element's roles and affiliations are declared in the same order as the events'.
static_assert(std::to_underlying(muc::Role::None) == std::to_underlying(events::MucRole::None));
// Both asserts compare the value of None alone, so the other enumerators have to be kept in step
// by hand. The casts below rely on equal numbering.
static_assert(std::to_underlying(muc::Affiliation::None) ==
              std::to_underlying(events::MucAffiliation::None));
events::MucRole as_event(muc::Role role) {
  return static_cast<events::MucRole>(std::to_underlying(role));
}
events::MucAffiliation as_event(muc::Affiliation affiliation) {
  return static_cast<events::MucAffiliation>(std::to_underlying(affiliation));
}

AppEvent join_failed(const std::string& room, std::string message, MucJoinFailureKind kind) {
  return AppEvent{events::MucJoinFailed{room, room, std::move(message), kind}};
}

// The first `max_chars` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < max_chars; ++count) {
    // Moving on by the whole length of each decoded character keeps the cut from landing inside a
    // multi-byte sequence.
    end += base::decode_scalar(text.substr(end)).length;
  }
  return std::string(text.substr(0, end));
}

// Takes the first status text that is not blank, whatever its language, trimmed and then
// shortened. Trimming comes first so that leading spaces do not use up the limit.
std::optional<std::string> status_text(const xmpp::Element& presence) {
  for (const auto& [lang, text] : xmpp::texts_by_lang(presence, "status", presence.ns())) {
    std::string_view trimmed = base::trim_white_space(text);
    if (!trimmed.empty()) return first_chars(trimmed, kMaxStatusChars);
  }
  return std::nullopt;
}

// An unavailable type decides the word before the show element is looked at. A missing show is
// treated as chat, and both give the plain word available.
std::string_view availability_word(const xmpp::Element& presence, xmpp::PresenceType type) {
  if (type == xmpp::PresenceType::Unavailable) return "unavailable";
  switch (xmpp::presence_show(presence).value_or(xmpp::PresenceShow::Chat)) {
    case xmpp::PresenceShow::Away:
      return "away";
    case xmpp::PresenceShow::Dnd:
      return "dnd";
    case xmpp::PresenceShow::Xa:
      return "xa";
    case xmpp::PresenceShow::Chat:
      break;
  }
  return "available";
}

// Returns the first idle element that parses, so a malformed one does not hide a valid one after
// it.
std::optional<std::int64_t> idle_since(const xmpp::Element& presence) {
  for (const auto& child : presence.children("idle", xmpp::xep::idle::kNs)) {
    if (auto since = xmpp::xep::idle::parse_since(child)) return since;
  }
  return std::nullopt;
}

std::optional<std::string> caps_ver(const xmpp::Element& presence) {
  const auto* c = presence.child("c", xmpp::xep::caps::kNs);
  if (!c) return std::nullopt;
  auto ver = c->attr("ver");
  return ver ? std::optional<std::string>(*ver) : std::nullopt;
}

InboundOutcome contact_presence(const xmpp::Element& presence, const xmpp::Jid& from,
                                xmpp::PresenceType type, std::string_view own_bare_jid) {
  InboundOutcome outcome;
  std::string bare = from.to_bare().str();
  tessarin_core::models::PresenceUpdate update{
      .jid = bare,
      .resource = std::string(from.resource()),
      .status = std::string(availability_word(presence, type)),
      .client_name = std::nullopt,
      .priority = xmpp::presence_priority(presence),
      .caps_ver = caps_ver(presence),
      .idle_since = idle_since(presence),
      .status_text = status_text(presence),
  };
  outcome.events.push_back(AppEvent{events::PresenceUpdated{std::move(update)}});
  // The own account's presences are still reported as updates, but they add no contact avatar. The
  // address was copied into the update above, so it can be moved here.
  if (bare != own_bare_jid) {
    if (auto photo = parse_vcard_avatar_update(presence)) {
      outcome.contact_avatars.push_back({std::move(bare), std::move(*photo)});
    }
  }
  return outcome;
}

// In a room, the bare address of the sender is the room and the resource is the nickname. The
// caller has already parsed the group chat element and passes it in as user.
InboundOutcome occupant_presence(const xmpp::Element& presence, const xmpp::Jid& from,
                                 xmpp::PresenceType type, const muc::MucUser& user) {
  InboundOutcome outcome;
  std::string room = tessarin_core::bare_jid(from.str());
  std::string nick(from.resource());
  bool available = type == xmpp::PresenceType::Available;

  OccupantRef occupant{.room_jid = room, .nick = nick, .available = available};
  // Only the first item is read. Without any item, the role and affiliation keep the defaults of
  // OccupantRef and no real address is set.
  if (!user.items.empty()) {
    const auto& item = user.items.front();
    occupant.role = as_event(item.role.value_or(muc::Role::None));
    occupant.affiliation = as_event(item.affiliation.value_or(muc::Affiliation::None));
    if (item.jid) occupant.real_jid = item.jid->to_bare().str();
    // A new nickname is recorded only if the status says so and the name is non-empty and differs
    // under the nickname comparison, so a change to an equivalent spelling is not reported as a
    // rename.
    if (user.has_status(muc::Status::NickChanged) && item.nick && !item.nick->empty() &&
        !tessarin_core::nick_eq(*item.nick, nick)) {
      occupant.new_nick = item.nick;
    }
  }

  if (user.has_status(muc::Status::SelfPresence)) {
    if (available) {
      // The self-presence event goes out before the joined event, so a consumer learns its own
      // nickname before it is told that the join is complete.
      outcome.events.push_back(AppEvent{events::MucSelfPresence{room, nick}});
      outcome.events.push_back(AppEvent{events::MucJoined{room, room}});
    } else {
      // When the own occupant becomes unavailable without any of the listed statuses, no failure
      // is reported. A nickname change is such a case, because NickChanged is not in the table.
      for (const auto& removal : kRemovals) {
        if (user.has_status(removal.status)) {
          outcome.events.push_back(join_failed(room, std::string(removal.text), removal.kind));
          break;
        }
      }
    }
  }

  // A presence from the room's bare address has no nickname and therefore describes no occupant.
  // The own-presence events collected above are still returned.
  if (nick.empty()) return outcome;
  for (const auto& child : presence.children()) {
    auto id = xmpp::xep::occupant_id::parse(child);
    if (id && !id->empty()) {
      // The room, nickname and real address are copied here because the occupant is moved into the
      // outcome only afterwards.
      outcome.occupant_identifiers.push_back({room, nick, std::move(*id), occupant.real_jid});
    }
  }
  occupant.avatar = parse_vcard_avatar_update(presence);
  outcome.occupants.push_back(std::move(occupant));
  return outcome;
}

// Reports a failed join. Text sent by the server is preferred over the built-in wording, and the
// kind is worked out separately from the condition and the error type.
InboundOutcome error_presence(const xmpp::Element& presence, const xmpp::Jid& from) {
  InboundOutcome outcome;
  // A join is addressed to the room together with a nickname, so an error from the bare room
  // address is not taken as the answer to one.
  if (from.is_bare()) return outcome;
  std::string room = from.to_bare().str();
  auto error = xmpp::StanzaError::of(presence);
  // An error presence without a readable error element gives no reason to call the failure final,
  // so it is reported as transient with the general message.
  if (!error) {
    outcome.events.push_back(join_failed(room, std::string(join_error_text(std::nullopt)),
                                         MucJoinFailureKind::Transient));
    return outcome;
  }
  std::string message;
  for (const auto& [lang, text] : error->texts) {
    // Trimming only tests for blank text; the message itself is kept as it was sent.
    if (!base::trim_white_space(text).empty()) {
      message = text;
      break;
    }
  }
  if (message.empty()) message = join_error_text(error->condition);
  MucJoinFailureKind kind = MucJoinFailureKind::Denied;
  // A conflict is tested before the error type, so it is a nickname conflict even if the type is
  // wait. Otherwise wait gives Transient and the rest stay Denied: forbidden with type auth is
  // Denied, while service-unavailable with type wait is Transient.
  if (error->condition == xmpp::StanzaErrorCondition::Conflict) {
    kind = MucJoinFailureKind::NickConflict;
  } else if (error->type == xmpp::ErrorType::Wait) {
    kind = MucJoinFailureKind::Transient;
  }
  outcome.events.push_back(join_failed(room, std::move(message), kind));
  return outcome;
}

std::optional<std::string> offered_nick(const xmpp::Element& presence) {
  auto nick = presence.child_text("nick", xmpp::xep::nick::kNs);
  // An empty nickname is treated like a missing one, so a subscription request never carries a
  // blank name.
  if (!nick || nick->empty()) return std::nullopt;
  return nick;
}

}  // namespace

// Gives nothing when the sender address is missing or malformed, so callers have to check the
// result before using it.
std::optional<std::string> sender_bare(const xmpp::Element& presence) {
  auto from = xmpp::stanza_from(presence);
  if (!from || !*from) return std::nullopt;
  return tessarin_core::bare_jid((*from)->str());
}

// Looks only at the status in the group chat element. It does not check whether the sender is a
// known room, which is left to the caller.
bool is_muc_self_presence(const xmpp::Element& presence) {
  auto user = muc::MucUser::first_of(presence);
  return user && user->has_status(muc::Status::SelfPresence);
}

// The first update element that parses decides, and later ones are not read. An absent photo means
// the sender says nothing about its avatar, an empty photo means it has none, and otherwise the
// hash is returned in lowercase hex.
std::optional<VcardPhotoState> parse_vcard_avatar_update(const xmpp::Element& stanza) {
  namespace vcard = xmpp::xep::vcard_update;
  for (const auto& child : stanza.children("x", vcard::kNs)) {
    auto update = vcard::VcardUpdate::parse(child);
    if (!update) continue;
    // This must stay separate from the empty photo below, or a client that has not yet loaded its
    // own avatar would look as if it had removed it.
    if (!update->photo) return VcardPhotoState{VcardPhotoState::Kind::NotAdvertised, {}};
    if (update->photo->empty()) return VcardPhotoState{VcardPhotoState::Kind::NoPhoto, {}};
    return VcardPhotoState{VcardPhotoState::Kind::Hash, hex_lower(*update->photo)};
  }
  return std::nullopt;
}

// The from_room flag must come from the caller, since a stanza cannot prove that its sender is a
// room. It matters only for available, unavailable and error presences. A missing or malformed
// sender or an unrecognised type gives an empty outcome.
InboundOutcome route_presence(const xmpp::Element& presence, std::string_view own_bare_jid,
                              bool from_room) {
  auto from_result = xmpp::stanza_from(presence);
  auto type = xmpp::presence_type(presence);
  if (!from_result || !*from_result || !type) return {};
  const xmpp::Jid& from = **from_result;
  std::string bare = from.to_bare().str();

  switch (*type) {
    case xmpp::PresenceType::Available:
    case xmpp::PresenceType::Unavailable:
      if (auto user = muc::MucUser::first_of(presence)) {
        // The group chat element is used as occupant data only for a sender the caller vouches
        // for, so an arbitrary contact cannot create occupants or join events.
        if (from_room) return occupant_presence(presence, from, *type, *user);
        base::log::warn(kLogTarget,
                        "ignoring {} from {}: not a stored group chat or a room being joined",
                        user->has_status(muc::Status::SelfPresence) ? "own-occupant status"
                                                                    : "occupant presence",
                        bare);
      }
      return contact_presence(presence, from, *type, own_bare_jid);
    case xmpp::PresenceType::Error:
      if (from_room) return error_presence(presence, from);
      base::log::warn(kLogTarget,
                      "ignoring error presence from {}: not a stored group chat or a room being "
                      "joined",
                      bare);
      return {};
    case xmpp::PresenceType::Probe: {
      InboundOutcome outcome;
      // Probes from the own account are left out; for others the bare address is recorded and no
      // reply is made here.
      if (bare != own_bare_jid) outcome.presence_probes.push_back(std::move(bare));
      return outcome;
    }
    case xmpp::PresenceType::Subscribe:
      return InboundOutcome::from_events(
          {AppEvent{events::SubscriptionRequested{std::move(bare), offered_nick(presence)}}});
    case xmpp::PresenceType::Subscribed:
      return InboundOutcome::from_events({AppEvent{events::SubscriptionApproved{std::move(bare)}}});
    case xmpp::PresenceType::Unsubscribed:
      return InboundOutcome::from_events({AppEvent{events::SubscriptionRevoked{std::move(bare)}}});
    case xmpp::PresenceType::Unsubscribe: {
      InboundOutcome outcome;
      // The answer is a reply stanza addressed to the bare address, and no event is raised. It is
      // only queued in the outcome, so the caller has to send it.
      outcome.replies.push_back(
          xmpp::make_presence(xmpp::PresenceType::Unsubscribed).set_attr("to", std::move(bare)));
      return outcome;
    }
  }
  // Each enumerator listed in the switch returns by itself. This covers a value outside the
  // enumeration and gives the function a return on every path.
  return {};
}

InboundOutcome route_room_presence(const xmpp::Element& presence, std::string_view own_bare_jid) {
  // The presence contains a group chat element and the sender is known to be a room, so it goes
  // through the general routing with from_room set.
  if (muc::MucUser::first_of(presence)) return route_presence(presence, own_bare_jid, true);
  InboundOutcome outcome;
  auto room = sender_bare(presence);
  if (!room) return outcome;
  // Without a group chat element, the presence is used only for the avatar of the room itself. It
  // produces no contact update, so a room never shows up as a contact.
  if (auto photo = parse_vcard_avatar_update(presence)) {
    outcome.room_avatars.push_back({std::move(*room), std::move(*photo)});
  }
  return outcome;
}

}  // namespace tessarin_proto::engine::inbound::presence
