/*
 * Builds what the app shows about the people of a chat: a room's occupant list with its sections,
 * and the candidates for a mention. Both room paths read the stored present occupants, rate them
 * with classify_occupant, add people who are not in the room and fill in occupant avatars with one
 * bulk lookup. Nicks and bare JIDs collected along the way leave out people who are already
 * listed. A failed lookup leaves its own part empty and the rest is still returned, so callers get
 * a partial list instead of an error.
 */
#include "tessarin_app/commands/room_helpers.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands/chat_helpers.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_data/db/roster.hpp"

namespace tessarin_app::commands::helpers {
namespace {

namespace models = tessarin_core::models;
namespace muc_db = tessarin_data::db::muc;
using tessarin_data::db::Pool;

// Applies to the mention candidates only; the occupant list passes 0 in the same place.
constexpr std::int64_t kAbsentMentionLimit = 50;

// Returns a view into the argument, empty for blank text. For "  Al \n" the first and last kept
// positions are 2 and 3, so the length is 3 - 2 + 1 = 2.
std::string_view trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The bare form of a JID text: the parsed JID's bare part, else the text before any "/".
std::string bare_form(std::string_view jid) {
  if (auto parsed = xmpp::Jid::parse(jid)) return parsed->to_bare().str();
  // Without a slash find gives npos and substr keeps the whole text, so a text that is no valid
  // JID can still serve as a comparison key.
  return std::string(jid.substr(0, jid.find('/')));
}

// Unset, empty and unparsable texts all give none. Unlike bare_form there is no fallback to the
// raw text, because the result is a typed JID.
std::optional<xmpp::BareJid> real_bare_jid(const std::optional<std::string>& real_jid) {
  if (!real_jid || real_jid->empty()) return std::nullopt;
  auto parsed = xmpp::Jid::parse(*real_jid);
  if (!parsed) return std::nullopt;
  return parsed->to_bare();
}

// Both the avatar request and the reading of its result build their key here; the two have to
// agree or no avatar is found.
std::string occupant_full_jid(const std::string& room, const std::string& nick) {
  return room + "/" + nick;
}

// The file URLs of the occupants' avatars by full JID, in one lookup; none when it fails.
rt::Task<std::map<std::string, std::string>> occupant_avatars(Pool pool, std::string account,
                                                              std::vector<std::string> full_jids) {
  if (full_jids.empty()) co_return std::map<std::string, std::string>();
  auto looking = tessarin_data::db::avatar::avatar_file_urls_bulk_with_policy(
      std::move(pool), std::move(account), std::move(full_jids), true);
  auto urls = co_await std::move(looking);
  // A failed lookup looks the same as occupants without avatars, so the lists are still shown.
  co_return urls ? std::move(*urls) : std::map<std::string, std::string>();
}

std::string found_or_empty(const std::map<std::string, std::string>& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// The name of each roster contact for an occupant's alias: the first non-empty of the local
// nickname and the roster name, else the contact's own nickname.
rt::Task<std::map<std::string, std::string>> roster_aliases(Pool pool, std::string account) {
  // The lambda refers to `account` by reference. That holds because the parameter lives in this
  // coroutine's frame and the read is awaited before the frame ends.
  auto reading =
      pool.run([&](SQLite::Database& db) -> base::Result<std::map<std::string, std::string>> {
        SQLite::Statement query(
            db, "SELECT jid, local_nick, name, remote_nick FROM roster WHERE account = ?1");
        query.bind(1, account);
        std::map<std::string, std::string> aliases;
        while (query.executeStep()) {
          std::string alias = query.getColumn(1).getString();
          if (alias.empty()) alias = query.getColumn(2).getString();
          if (alias.empty()) alias = query.getColumn(3).getString();
          // A contact with no name at all is stored with an empty alias, which found_or_empty
          // returns just as it does for an unknown JID.
          aliases.emplace(query.getColumn(0).getString(), std::move(alias));
        }
        return aliases;
      });
  auto aliases = co_await std::move(reading);
  co_return aliases ? std::move(*aliases) : std::map<std::string, std::string>();
}

// Whether the room's cached features say that it shows real JIDs.
rt::Task<bool> room_is_non_anonymous(Pool pool, std::string room) {
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
    SQLite::Statement query(
        db, "SELECT features_json FROM disco_cache WHERE entity = ?1 AND node = ?2");
    query.bind(1, room);
    query.bind(2, "");
    // An empty optional means that no row exists, which keeps this case apart from a database
    // error; the caller treats both alike.
    if (!query.executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(query.getColumn(0).getString());
  });
  auto features = co_await std::move(reading);
  if (!features || !*features) co_return false;
  // With exceptions switched off, malformed text gives a discarded value, and that fails the array
  // test below instead of throwing.
  const auto list = nlohmann::json::parse(**features, nullptr, false);
  if (!list.is_array()) co_return false;
  co_return std::any_of(list.begin(), list.end(), [](const nlohmann::json& feature) {
    // The type test has to come first, because get_ref throws when the element is not a string.
    return feature.is_string() && feature.get_ref<const std::string&>() == "muc_nonanonymous";
  });
}

models::MentionCandidate occupant_candidate(std::string nick, const OccupantStanding& standing,
                                            std::string alias) {
  // The members of a braced initializer are evaluated in order, so `label` is copied from the nick
  // before `token` takes it over.
  return models::MentionCandidate{.label = nick,
                                  .token = std::move(nick),
                                  .kind = "occupant",
                                  .avatar = "",
                                  .subtitle = std::string(standing.status),
                                  .alias = std::move(alias),
                                  .group_rank = standing.rank};
}

}  // namespace

// The affiliation decides before the role. An owner who is a visitor is still "Owner" in section
// 0, while a member who is a moderator keeps the status "Member" but goes to "Moderators" in
// section 2. Unknown texts are read as affiliation "none" and role "participant", so a pair of
// unknown values ends as "Participant" in section 3.
std::optional<OccupantStanding> classify_occupant(std::string_view affiliation,
                                                  std::string_view role) {
  static constexpr std::string_view kAffiliations[] = {"owner", "admin", "member", "none",
                                                       "outcast"};
  static constexpr std::string_view kRoles[] = {"moderator", "participant", "visitor", "none"};
  const bool known_affiliation =
      std::ranges::find(kAffiliations, affiliation) != std::end(kAffiliations);
  const bool known_role = std::ranges::find(kRoles, role) != std::end(kRoles);
  const std::string_view a = known_affiliation ? affiliation : "none";
  const std::string_view r = known_role ? role : "participant";
  // Must come before the affiliation tests, or an owner whose role is "none", which means not in
  // the room, would be listed as present.
  if (r == "none" || a == "outcast") return std::nullopt;
  if (a == "owner") return OccupantStanding{"Owner", "Owners", 0};
  if (a == "admin") return OccupantStanding{"Admin", "Admins", 1};
  if (a == "member") {
    return r == "moderator" ? OccupantStanding{"Member", "Moderators", 2}
                            : OccupantStanding{"Member", "Participants", 3};
  }
  if (r == "moderator") return OccupantStanding{"Moderator", "Moderators", 2};
  // Visitors share section 3 with the participants; only the status text tells them apart.
  if (r == "visitor") return OccupantStanding{"Visitor", "Participants", 3};
  return OccupantStanding{"Participant", "Participants", 3};
}

rt::Task<models::RoomOccupants> load_room_occupants(std::string account, models::ChatId chat_id) {
  const std::string room = chat_id.str();
  models::RoomOccupants result;
  result.room = models::parse_jid<xmpp::BareJid>(room);
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return result;

  auto reading = muc_db::load_room_occupants(*pool, account, room);
  auto present = co_await std::move(reading);
  std::set<std::string> present_nicks;
  if (present) {
    for (auto& occupant : *present) {
      // Recorded before the standing is checked and before the nick is moved away. An occupant who
      // gets no standing is not listed, but the absent query below still learns that the nick is
      // taken.
      present_nicks.insert(occupant.nick);
      auto standing = classify_occupant(occupant.affiliation, occupant.role);
      if (!standing) continue;
      result.occupants.push_back(
          models::RoomOccupantView{.nick = std::move(occupant.nick),
                                   .status = std::string(standing->status),
                                   .group_label = std::string(standing->group_label),
                                   .group_rank = standing->rank,
                                   .bare_jid = real_bare_jid(occupant.real_jid),
                                   .present = true});
    }
  }
  // Absent people and avatars are stored by account, so without one the list holds only the
  // present occupants, with no avatars.
  if (!account.empty()) {
    auto absent_reading = muc_db::load_absent_occupant_candidates(
        *pool, account, room, present_nicks, 0, tessarin_core::time::now_unix());
    auto absent = co_await std::move(absent_reading);
    if (!absent) {
      base::log::warn(kChatHelpersLogTarget, "load absent room occupants failed chat={} err={}",
                      room, absent.error().to_string());
    } else {
      for (auto& occupant : *absent) {
        // Rank 4 lies after the ranks 0 to 3 of classify_occupant, which puts this section last in
        // the sort below.
        result.occupants.push_back(
            models::RoomOccupantView{.nick = std::move(occupant.nick),
                                     .status = "Not currently in room",
                                     .group_label = "Offline",
                                     .group_rank = 4,
                                     .bare_jid = real_bare_jid(occupant.real_jid),
                                     .present = false});
      }
    }
    std::vector<std::string> full_jids;
    full_jids.reserve(result.occupants.size());
    for (const auto& view : result.occupants)
      full_jids.push_back(occupant_full_jid(room, view.nick));
    auto looking = occupant_avatars(*pool, account, std::move(full_jids));
    const auto avatars = co_await std::move(looking);
    for (auto& view : result.occupants) {
      view.avatar = found_or_empty(avatars, occupant_full_jid(room, view.nick));
    }
  }
  // Sections in order; within one, by the lower-cased nick's bytes, equals as they came.
  std::vector<std::pair<std::string, models::RoomOccupantView>> keyed;
  keyed.reserve(result.occupants.size());
  for (auto& view : result.occupants) {
    // The key is made in its own statement because the next one moves the view; as arguments of a
    // single call the order would not be guaranteed.
    std::string key = models::lower_nick(view.nick);
    keyed.emplace_back(std::move(key), std::move(view));
  }
  // For example Zed in section 0, bob and Al in section 3 come out as Zed, Al, bob, since "al" is
  // less than "bob". The lower-cased key is computed once for each row and not in every
  // comparison.
  std::ranges::stable_sort(keyed, [](const auto& x, const auto& y) {
    if (x.second.group_rank != y.second.group_rank) {
      return x.second.group_rank < y.second.group_rank;
    }
    return x.first < y.first;
  });
  // The views were moved into `keyed`, so the emptied rows have to go before the sorted ones are
  // put back.
  result.occupants.clear();
  for (auto& [key, view] : keyed) result.occupants.push_back(std::move(view));

  if (!account.empty()) {
    auto identifying = muc_db::load_room_occupant_identifiers(*pool, account, room);
    auto identities = co_await std::move(identifying);
    if (identities) {
      for (auto& identity : *identities) {
        // A real JID that cannot be parsed becomes none, but the occupant id and the nicks are
        // kept.
        result.identities.push_back(models::OccupantMentionIdentity{
            .occupant_id = std::move(identity.occupant_id),
            .nicks = std::move(identity.nicks),
            .real_jid = identity.real_jid ? models::parse_jid<xmpp::BareJid>(*identity.real_jid)
                                          : std::nullopt});
      }
    }
  }
  co_return result;
}

std::string direct_chat_mention_label(std::string_view jid, std::string_view display_name) {
  if (auto name = trim_space(display_name); !name.empty()) return std::string(name);
  std::string_view local = jid.substr(0, jid.find('/'));
  local = local.substr(0, local.find('@'));
  return std::string(trim_space(local));
}

std::vector<models::MentionCandidate> group_mention_candidates(
    const std::optional<models::RoomMentionPermissions>& permissions, std::string_view own_role) {
  struct GroupMention {
    const char* label;
    const char* token;
    const char* subtitle;
    std::int32_t rank;
    // Points to the permission field that governs the group, so the loop below can check each row
    // in the same way.
    models::PermLevel models::RoomMentionPermissions::*level;
  };
  // The negative ranks place the groups ahead of the owners at 0. Moderators, admins and members
  // hang on the same permission and are therefore offered or withheld together.
  static constexpr GroupMention kGroups[] = {
      {"everyone", "group:channel", "Notify everyone", -4,
       &models::RoomMentionPermissions::channel},
      {"moderators", "group:moderators", "Notify moderators", -3,
       &models::RoomMentionPermissions::associations},
      {"admins", "group:admin", "Notify admins", -2, &models::RoomMentionPermissions::associations},
      {"members", "group:member", "Notify members", -1,
       &models::RoomMentionPermissions::associations},
  };
  std::vector<models::MentionCandidate> candidates;
  for (const auto& group : kGroups) {
    // Without known permissions nothing is held back; a group is dropped only when the own role
    // falls short of a known level.
    if (permissions && !models::role_satisfies((*permissions).*(group.level), own_role)) continue;
    candidates.push_back(models::MentionCandidate{.label = group.label,
                                                  .token = group.token,
                                                  .kind = "group",
                                                  .subtitle = group.subtitle,
                                                  .group_rank = group.rank});
  }
  return candidates;
}

// Offers at most one candidate, the other side of the chat. Success is set from the start, because
// a chat without a usable label is an empty answer and not an error.
rt::Task<models::MentionCandidatesPayload> direct_mention_candidates(std::string account,
                                                                     models::ChatId chat_id,
                                                                     std::string chat_name) {
  models::MentionCandidatesPayload payload{.chat_id = chat_id, .success = true};
  const std::string label = direct_chat_mention_label(chat_id.str(), chat_name);
  if (label.empty()) co_return payload;
  std::string avatar;
  const std::string bare = bare_form(chat_id.str());
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // The avatar is an addition: without a store, an account or a result the candidate is still
  // offered with an empty one.
  if (pool && !account.empty() && !bare.empty()) {
    auto looking = tessarin_data::db::avatar::avatar_file_url(*pool, account, bare);
    auto url = co_await std::move(looking);
    if (url) avatar = std::move(*url);
  }
  payload.candidates.push_back(models::MentionCandidate{
      .label = label, .token = label, .kind = "occupant", .avatar = std::move(avatar)});
  co_return payload;
}

// Appends in a fixed order: group mentions, present occupants, roster contacts, absent occupants.
// The later steps depend on the sets the earlier ones fill, so moving a step changes who is left
// out as a duplicate.
rt::Task<models::MentionCandidatesPayload> group_mention_candidates_payload(
    std::string account, models::ChatId chat_id,
    std::optional<models::RoomMentionPermissions> permissions) {
  models::MentionCandidatesPayload payload{.chat_id = chat_id, .success = true};
  const std::string room = chat_id.str();
  auto opening = tessarin_data::db::open();
  auto pool_result = co_await std::move(opening);
  // Kept as an optional so that an unavailable store does not end the call; the group mentions are
  // built even then.
  std::optional<Pool> pool;
  if (pool_result) pool = std::move(*pool_result);

  std::vector<muc_db::StoredOccupant> present;
  std::string own_role;
  if (pool) {
    auto reading = muc_db::load_room_occupants(*pool, account, room);
    auto occupants = co_await std::move(reading);
    if (occupants) present = std::move(*occupants);
    auto nick_reading = tessarin_data::db::chat::room_nick_for_chat(*pool, account, room);
    auto own_nick = co_await std::move(nick_reading);
    if (own_nick && *own_nick) {
      // The own role is that of the present occupant with the account's stored nick. It stays
      // empty when the nick is unknown or not among them, and the permission checks then run with
      // an empty role.
      auto own = std::ranges::find(present, **own_nick, &muc_db::StoredOccupant::nick);
      if (own != present.end()) own_role = own->role;
    }
  }

  payload.candidates = group_mention_candidates(permissions, own_role);
  // When the room does not let this role mention individuals, the answer ends with the group
  // mentions alone.
  if (permissions && !models::role_satisfies(permissions->individual, own_role)) co_return payload;

  std::set<std::string> present_real_jids;
  std::set<std::string> present_nicks;
  // Covers also the occupants that classify_occupant rejects below, so that they do not come back
  // as a contact or as an absent occupant.
  for (const auto& occupant : present) {
    present_nicks.insert(occupant.nick);
    if (!occupant.real_jid) continue;
    if (std::string bare = bare_form(*occupant.real_jid); !bare.empty()) {
      present_real_jids.insert(std::move(bare));
    }
  }

  const bool with_account = pool && !account.empty();
  // Candidates whose avatar is the occupant's, filled in one lookup at the end.
  std::vector<std::size_t> occupant_rows;
  std::map<std::string, std::string> aliases;
  // Aliases are looked up by real JID, so the roster is not read when no present occupant has one.
  const bool any_real_jid = std::ranges::any_of(
      present, [](const auto& occupant) { return occupant.real_jid.has_value(); });
  if (pool && any_real_jid) {
    auto reading = roster_aliases(*pool, account);
    aliases = co_await std::move(reading);
  }
  for (const auto& occupant : present) {
    auto standing = classify_occupant(occupant.affiliation, occupant.role);
    if (!standing) continue;
    std::string alias =
        occupant.real_jid ? found_or_empty(aliases, bare_form(*occupant.real_jid)) : std::string();
    payload.candidates.push_back(occupant_candidate(occupant.nick, *standing, std::move(alias)));
    // Stores the index and not a pointer, since later push_back calls can move the vector's
    // elements.
    occupant_rows.push_back(payload.candidates.size() - 1);
  }

  if (with_account) {
    // Contacts are compared by real JID. In a room not known to show them, a contact who is
    // present under some nick could not be recognised and would be offered as "Not currently in
    // chat".
    auto checking = room_is_non_anonymous(*pool, room);
    if (co_await std::move(checking)) {
      auto loading = tessarin_data::db::roster::load_contacts(*pool, account);
      auto contacts = co_await std::move(loading);
      if (contacts) {
        auto members_reading = muc_db::load_room_real_jids(*pool, account, room);
        auto members = co_await std::move(members_reading);
        // Joins the JIDs of present occupants with those stored for the room; if that second read
        // fails, the present ones still count.
        std::set<std::string> in_room = present_real_jids;
        if (members) in_room.insert(members->begin(), members->end());
        for (const auto& contact : *contacts) {
          const std::string bare = bare_form(contact.jid);
          if (bare.empty() || bare == account || in_room.contains(bare)) continue;
          const std::string label = trim_space(contact.display_name).empty()
                                        ? bare.substr(0, bare.find('@'))
                                        : contact.display_name;
          payload.candidates.push_back(
              models::MentionCandidate{.label = label,
                                       .token = "jid:" + bare + " " + label,
                                       .kind = "contact",
                                       .avatar = contact.avatar_url,
                                       .subtitle = "Not currently in chat",
                                       .group_rank = 4});
        }
      }
    }

    auto absent_reading = muc_db::load_absent_occupant_candidates(
        *pool, account, room, present_nicks, kAbsentMentionLimit, tessarin_core::time::now_unix());
    auto absent = co_await std::move(absent_reading);
    if (!absent) {
      base::log::warn(kChatHelpersLogTarget,
                      "load_absent_occupant_candidates failed chat={} err={}", room,
                      absent.error().to_string());
    } else {
      std::set<std::string> excluded = present_real_jids;
      for (const auto& candidate : payload.candidates) {
        if (!candidate.token.starts_with("jid:")) continue;
        const std::string_view rest = std::string_view(candidate.token).substr(4);
        excluded.insert(std::string(rest.substr(0, rest.find(' '))));
      }
      for (auto& occupant : *absent) {
        // An absent occupant without a real JID cannot be compared with the others and is
        // therefore kept.
        if (occupant.real_jid) {
          const std::string bare = bare_form(*occupant.real_jid);
          if (!bare.empty() && excluded.contains(bare)) continue;
        }
        // Rank 5 keeps these apart from the roster contacts, which have 4.
        payload.candidates.push_back(
            models::MentionCandidate{.label = occupant.nick,
                                     .token = occupant.nick,
                                     .kind = "occupant",
                                     .subtitle = "Not in room, may not be notified yet",
                                     .group_rank = 5});
        occupant_rows.push_back(payload.candidates.size() - 1);
      }
    }

    std::vector<std::string> full_jids;
    full_jids.reserve(occupant_rows.size());
    // In these rows the token is the plain nick, which forms the full JID with the room. Contacts
    // are not among them, as they already carry the avatar from the roster.
    for (std::size_t row : occupant_rows) {
      full_jids.push_back(occupant_full_jid(room, payload.candidates[row].token));
    }
    auto looking = occupant_avatars(*pool, account, std::move(full_jids));
    const auto avatars = co_await std::move(looking);
    for (std::size_t row : occupant_rows) {
      auto& candidate = payload.candidates[row];
      candidate.avatar = found_or_empty(avatars, occupant_full_jid(room, candidate.token));
    }
  }
  co_return payload;
}

}  // namespace tessarin_app::commands::helpers
