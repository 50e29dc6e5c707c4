/*
 * Turns the occupant presences of inbound stanzas into nickname records, application events and
 * database rows. `update_occupants` sorts the refs into per-room batches in one pass without
 * suspending, then leaves the writing to detached coroutines that hold their own values. It and
 * `add_nick_fallback_terminal_events` recognise the user's own presence by nickname, and both look
 * through the events already gathered so that a join or a loss is not added twice. Occupant
 * identifiers take a path of their own and are recorded only for rooms found to support them.
 */
#include "tessarin_session/actor/occupants.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/jid_text.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_data/db/muc_avatar_queue.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_session::actor::occupants {
namespace {

constexpr std::string_view kOccupantsLogTarget = "tessarin_session::actor";
constexpr std::string_view kOccupantIdFeature = "urn:xmpp:occupant-id:0";

namespace occupant_events = tessarin_proto::events;
namespace muc_db = tessarin_data::db::muc;
using occupant_events::AppEvent;

// A room without a recorded nickname never matches, so nothing in it counts as own. The record is
// read afresh at each call: once a rename is stored with `set_room_nick`, later refs of the same
// batch are matched against the new nickname.
bool is_own_presence(const MucRuntime& muc, const engine::OccupantRef& ref) {
  auto own = muc.room_nick_cloned(ref.room_jid);
  return own && tessarin_core::nick_eq(*own, ref.nick);
}

bool has_joined(const std::vector<AppEvent>& all, const std::string& room) {
  return std::ranges::any_of(all, [&](const AppEvent& event) {
    const auto* joined = event.get_if<occupant_events::MucJoined>();
    return joined && joined->chat_id == room;
  });
}

// Only an event with `connected` false counts; one that announces the room connected does not stop
// a loss from being added.
bool has_lost(const std::vector<AppEvent>& all, const std::string& room) {
  return std::ranges::any_of(all, [&](const AppEvent& event) {
    const auto* changed = event.get_if<occupant_events::MucConnectionChanged>();
    return changed && !changed->connected && changed->chat_id == room;
  });
}

// The word is stored in the occupant's row. There is no `default`: `None` leaves the switch for
// the shared return, and a compiler can still warn about an enumerator that is not listed.
std::string_view role_word(occupant_events::MucRole role) {
  switch (role) {
    case occupant_events::MucRole::Moderator:
      return "moderator";
    case occupant_events::MucRole::Participant:
      return "participant";
    case occupant_events::MucRole::Visitor:
      return "visitor";
    case occupant_events::MucRole::None:
      break;
  }
  return "none";
}

std::string_view affiliation_word(occupant_events::MucAffiliation affiliation) {
  switch (affiliation) {
    case occupant_events::MucAffiliation::Owner:
      return "owner";
    case occupant_events::MucAffiliation::Admin:
      return "admin";
    case occupant_events::MucAffiliation::Member:
      return "member";
    case occupant_events::MucAffiliation::Outcast:
      return "outcast";
    case occupant_events::MucAffiliation::None:
      break;
  }
  return "none";
}

// The nickname is a parameter because a rename stores the new nickname with the role and
// affiliation of a ref that still carries the old one. An empty real JID is stored as absent.
muc_db::OccupantUpsert occupant_row(const engine::OccupantRef& ref, std::string nick) {
  std::optional<std::string> real_jid = ref.real_jid;
  if (real_jid && real_jid->empty()) real_jid.reset();
  return muc_db::OccupantUpsert{.nick = std::move(nick),
                                .affiliation = std::string(affiliation_word(ref.affiliation)),
                                .role = std::string(role_word(ref.role)),
                                .real_jid = std::move(real_jid)};
}

using RoomMutations = std::map<std::string, std::vector<muc_db::OccupantMutation>>;
using RoomChanges = std::map<std::string, std::vector<occupant_events::MucOccupantChange>>;
using RoomMembers = std::map<std::string, std::vector<std::string>>;
using OwnRenames = std::vector<std::pair<std::string, std::string>>;

// Runs detached, so all parameters are values that live in the coroutine across its awaits. Own
// nicknames are written first, then each room's mutations as one batch in the order their
// presences came. A failure is logged and costs only its own room; without a database nothing is
// written or announced.
rt::Task<void> store_occupant_changes(std::string account, rt::Addr<occupant_events::EventBus> bus,
                                      OwnRenames renames, RoomMutations mutations,
                                      RoomChanges changes,
                                      std::unordered_set<std::string> connected_rooms) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  for (auto& [room, nick] : renames) {
    auto renaming = tessarin_data::db::chat::set_room_nick(*pool, account, room, nick);
    if (auto renamed = co_await std::move(renaming); !renamed) {
      base::log::warn(kOccupantsLogTarget, "set_room_nick after rename failed {}: {}", room,
                      renamed.error().to_string());
    }
  }
  for (auto& [room, list] : mutations) {
    auto updating = muc_db::update_occupant_batch(*pool, account, room, std::move(list));
    if (auto updated = co_await std::move(updating); !updated) {
      base::log::warn(kOccupantsLogTarget, "update occupant batch for {} failed: {}", room,
                      updated.error().to_string());
      // A batch that failed is not announced: `MucOccupantsChanged` follows the write, so whoever
      // reads the rows on that event finds the new state.
      continue;
    }
    // The set is a copy made when the work was started. Occupants of a room that was not connected
    // then, such as those listed while a join is still running, are stored without an event.
    if (!connected_rooms.contains(room)) continue;
    std::vector<occupant_events::MucOccupantChange> room_changes;
    if (auto found = changes.find(room); found != changes.end()) room_changes = found->second;
    bus.do_send(occupant_events::PublishEvent::from(
        occupant_events::MucOccupantsChanged{.chat_id = room, .changes = std::move(room_changes)}));
  }
}

// One room's failure is logged and the next room is still written. Occupants who leave are not
// taken out here; this path only adds.
rt::Task<void> store_room_members(std::string account, RoomMembers members) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  for (auto& [room, list] : members) {
    auto adding = muc_db::add_members(*pool, account, room, std::move(list));
    if (auto added = co_await std::move(adding); !added) {
      base::log::warn(kOccupantsLogTarget, "persist MUC members for {} failed: {}", room,
                      added.error().to_string());
    }
  }
}

rt::Task<void> clear_occupant_avatar(std::string account, std::string occupant_jid,
                                     std::string nick, std::string room,
                                     rt::Addr<occupant_events::EventBus> bus) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto clearing = tessarin_data::db::avatar::clear_entity_avatar(*pool, account, occupant_jid);
  if (auto cleared = co_await std::move(clearing); !cleared) {
    base::log::warn(kOccupantsLogTarget, "clear occupant avatar {} failed: {}", occupant_jid,
                    cleared.error().to_string());
  }
  // Sent even when the clearing failed, so the photo disappears from view either way. The empty
  // `photo` stands for none, and `jid` carries the nickname while `muc_jid` names the room.
  bus.do_send(occupant_events::PublishEvent::from(occupant_events::SenderPhotoUpdated{
      .update = {.jid = std::move(nick), .photo = "", .muc_jid = std::move(room)}}));
}

rt::Task<void> queue_occupant_avatar(std::string account, std::string room, std::string nick,
                                     std::string occupant_jid, std::string hash,
                                     InboundRecipients recipients) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto queueing = tessarin_data::db::muc_avatar_queue::enqueue(
      *pool, account, std::move(room), std::move(nick), occupant_jid, std::move(hash));
  if (auto queued = co_await std::move(queueing); !queued) {
    base::log::warn(kOccupantsLogTarget, "enqueue occupant avatar fetch {} failed: {}",
                    occupant_jid, queued.error().to_string());
    // The drain request is posted only once the row is queued, so that the fetch finds it; after a
    // failure there is nothing new to fetch.
    co_return;
  }
  InboundRecipients::post(recipients.drain_muc_avatars,
                          messages::DrainMucAvatarQueue{.account = std::move(account)},
                          "occupant avatar fetch");
}

rt::Task<bool> room_supports_occupant_id(tessarin_data::db::Pool pool,
                                         const InboundRecipients& recipients, std::string room) {
  auto reading = tessarin_data::db::disco::cached_features(pool, room, std::string());
  auto cached = co_await std::move(reading);
  // A cached list with entries is final, even when it lacks the feature: the room is not asked. An
  // empty list or a failed read falls through to a live discovery request.
  if (cached && !cached->empty()) {
    co_return std::ranges::find(*cached, kOccupantIdFeature) != cached->end();
  }
  if (!recipients.disco_info) {
    base::log::debug(kOccupantsLogTarget, "no discovery for {}; occupant ids not recorded", room);
    co_return false;
  }
  auto asking = recipients.disco_info->send(messages::DiscoInfo{.jid = std::move(room)});
  auto answer = co_await std::move(asking);
  // A closed mailbox, an error or no answer all count as no support.
  if (!answer || !*answer || !**answer) co_return false;
  const auto& features = (**answer)->features;
  co_return std::ranges::find(features, kOccupantIdFeature) != features.end();
}

}  // namespace

// Adds the join or loss that the stanza's own events lack. With "ann" recorded for a room that is
// pending and not connected, an available "ann" adds `MucJoined`; with the room connected, an
// unavailable "ann" adds the loss. An available own presence in a room neither connected nor
// pending adds nothing here.
void add_nick_fallback_terminal_events(const MucRuntime& muc, engine::InboundOutcome& outcome,
                                       const std::unordered_set<std::string>& connected_rooms,
                                       const std::unordered_set<std::string>& pending_rooms) {
  // Without any recorded nickname no ref could match as own, so the loop is spared.
  if (outcome.occupants.empty() || muc.room_count() == 0) return;
  for (const engine::OccupantRef& ref : outcome.occupants) {
    if (!is_own_presence(muc, ref)) continue;
    const std::string& room = ref.room_jid;
    if (ref.available && !connected_rooms.contains(room) && pending_rooms.contains(room)) {
      // Checked against the growing list, so two own refs for one room in the same outcome still
      // give one event.
      if (!has_joined(outcome.events, room)) {
        outcome.events.emplace_back(occupant_events::MucJoined{.chat_id = room, .name = room});
      }
    } else if (!ref.available && connected_rooms.contains(room)) {
      if (!has_lost(outcome.events, room)) {
        outcome.events.emplace_back(
            occupant_events::MucConnectionChanged{.chat_id = room, .connected = false});
      }
    }
  }
}

// The loop updates `muc` and fills the batches; joins and losses then go to `events`, nickname
// changes to `direct`, and the database work starts last. Refs are taken in order, since a rename
// alters how the following ones are matched.
void update_occupants(MucRuntime& muc, const rt::Executor& executor, const OccupantWork& work,
                      std::vector<engine::OccupantRef> refs, std::vector<AppEvent>& events,
                      std::vector<AppEvent>& direct,
                      const std::unordered_set<std::string>& connected_rooms) {
  RoomMutations mutations;
  RoomChanges changes;
  RoomMembers members;
  OwnRenames renames;
  std::vector<std::string> recognised;
  std::vector<std::string> left;
  const std::string& account = work.account;
  for (engine::OccupantRef& ref : refs) {
    // Room and nickname together identify an occupant; a ref lacking either cannot be stored.
    if (ref.room_jid.empty() || ref.nick.empty()) continue;
    const std::string& room = ref.room_jid;
    const bool own = is_own_presence(muc, ref);
    // A rename comes as the old nickname's unavailable presence that names the new one. "ann"
    // becoming "anna" gives one `OccupantRename` and two changes, "ann" absent and "anna" present.
    // The `continue` keeps it from being taken for a departure, which would remove the row and,
    // for the user, report the room lost.
    if (ref.new_nick && !ref.available) {
      const std::string& new_nick = *ref.new_nick;
      if (own) {
        // Recorded at once, so that a following presence under the new nickname is recognised as
        // own.
        muc.set_room_nick(room, new_nick);
        renames.emplace_back(room, new_nick);
      }
      mutations[room].emplace_back(
          muc_db::OccupantRename{.old_nick = ref.nick, .now = occupant_row(ref, new_nick)});
      auto& list = changes[room];
      list.push_back(
          {.nick = ref.nick, .present = false, .role = ref.role, .affiliation = ref.affiliation});
      list.push_back(
          {.nick = new_nick, .present = true, .role = ref.role, .affiliation = ref.affiliation});
      continue;
    }
    if (!ref.available) {
      mutations[room].emplace_back(muc_db::OccupantRemove{.nick = ref.nick});
    } else {
      const std::string occupant_jid = room + "/" + ref.nick;
      // Occupant avatars are written under the account: none without one.
      if (ref.avatar && !account.empty()) {
        // A photo hash queues a fetch and an explicit lack of a photo clears the stored one; any
        // other kind leaves the avatar alone.
        if (ref.avatar->kind == engine::VcardPhotoState::Kind::NoPhoto) {
          rt::spawn_detached(
              executor, clear_occupant_avatar(account, occupant_jid, ref.nick, room, work.bus));
        } else if (ref.avatar->kind == engine::VcardPhotoState::Kind::Hash) {
          rt::spawn_detached(executor, queue_occupant_avatar(account, room, ref.nick, occupant_jid,
                                                             ref.avatar->hash, work.recipients));
        }
      }
      // The real JID is present only when the room reveals it. The user's own is left out,
      // compared as exact text with the account.
      if (ref.real_jid && !ref.real_jid->empty() && *ref.real_jid != account) {
        members[room].push_back(*ref.real_jid);
      }
      mutations[room].emplace_back(occupant_row(ref, ref.nick));
    }
    changes[room].push_back({.nick = ref.nick,
                             .present = ref.available,
                             .role = ref.role,
                             .affiliation = ref.affiliation});
    if (own) {
      // Only a change of state counts: an own presence in a room already connected, for instance
      // after a role change, is no new join.
      if (ref.available && !connected_rooms.contains(room)) {
        recognised.push_back(room);
      } else if (!ref.available && connected_rooms.contains(room)) {
        left.push_back(room);
      }
    }
  }
  for (const std::string& room : recognised) {
    // Covers both a join that the stanza already reported and a room listed twice in `recognised`.
    if (has_joined(events, room)) continue;
    base::log::info(kOccupantsLogTarget,
                    "MUC {}: recognized our self-presence by nick (status 110 absent); marking "
                    "joined",
                    room);
    events.emplace_back(occupant_events::MucJoined{.chat_id = room, .name = room});
  }
  for (const std::string& room : left) {
    if (has_lost(events, room)) continue;
    events.emplace_back(occupant_events::MucConnectionChanged{.chat_id = room, .connected = false});
  }
  // Must run before `renames` is moved into the storing task below. The event carries no nickname;
  // the new one is already in `muc`.
  for (const auto& [room, nick] : renames) {
    direct.emplace_back(occupant_events::MucNickChanged{.chat_id = room});
  }
  // Rows belong to an account. Without one the events and the nickname record above still stand,
  // but nothing is stored.
  if (account.empty()) return;
  if (!mutations.empty() || !renames.empty()) {
    // The batches are moved, while `connected_rooms` is copied: the task can outlive the caller's
    // set.
    rt::spawn_detached(executor, store_occupant_changes(account, work.bus, std::move(renames),
                                                        std::move(mutations), std::move(changes),
                                                        connected_rooms));
  }
  if (!members.empty()) {
    rt::spawn_detached(executor, store_room_members(account, std::move(members)));
  }
}

// Support is looked up once per room and call, and a negative answer is kept too: five refs from
// one room cause one lookup. The map lasts only for this call.
rt::Task<void> persist_occupant_identifiers(std::string account,
                                            std::vector<engine::OccupantIdentifierRef> refs,
                                            InboundRecipients recipients) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  std::map<std::string, bool> supported;
  for (engine::OccupantIdentifierRef& ref : refs) {
    if (ref.room_jid.empty() || ref.nick.empty() || ref.occupant_id.empty()) continue;
    auto found = supported.find(ref.room_jid);
    if (found == supported.end()) {
      auto checking = room_supports_occupant_id(*pool, recipients, ref.room_jid);
      const bool flag = co_await std::move(checking);
      found = supported.emplace(ref.room_jid, flag).first;
    }
    if (!found->second) continue;
    // Built before the call below moves the room and nickname out of `ref`; the warning needs them
    // afterwards.
    const std::string label = ref.room_jid + "/" + ref.nick;
    auto recording = muc_db::record_occupant_identifier(
        *pool, account, std::move(ref.room_jid), std::move(ref.occupant_id), std::move(ref.nick),
        std::move(ref.real_jid), tessarin_core::time::now_unix());
    if (auto recorded = co_await std::move(recording); !recorded) {
      base::log::warn(kOccupantsLogTarget, "record occupant identifier failed {}: {}", label,
                      recorded.error().to_string());
    }
  }
}

}  // namespace tessarin_session::actor::occupants
