/*
 * Reads a room's privacy and mention forwarding out of service discovery data, and gathers the
 * room's affiliated members into the database. The privacy lookup awaits the cached feature list
 * and leaves the verdict to the plain function over features, so live and cached lists can be
 * judged alike. The member fetch runs apart from this: it sends one muc#admin query after another,
 * collects the answers in one local list and writes that list once at the end.
 */
#include "tessarin_proto/ops/muc.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/muc.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::ops::muc {

RoomPrivacy room_privacy_from_features(const std::vector<std::string>& features) {
  auto has = [&](std::string_view feature) {
    return std::ranges::find(features, feature) != features.end();
  };
  // Tested first, so a room that lists both features counts as MembersOnly.
  if (has("muc_membersonly")) return RoomPrivacy::MembersOnly;
  if (has("muc_public")) return RoomPrivacy::Public;
  return RoomPrivacy::Unknown;
}

std::optional<bool> room_forward_mentions_from_disco(const xmpp::xep::disco::DiscoInfo& info) {
  for (const auto& form : info.extensions) {
    for (const auto& field : form.fields) {
      if (field.var != "muc#roominfo_forwardmentions" &&
          field.var != "muc#roomconfig_forwardmentions") {
        continue;
      }
      // The first field with either name decides: without a value it ends the search, even if a
      // later form has one.
      if (field.values.empty()) return std::nullopt;
      const std::string_view value = base::trim_white_space(field.values.front());
      // Any other text, such as "no" or "TRUE", is a definite false, not none.
      return value == "true" || value == "1";
    }
  }
  return std::nullopt;
}

rt::Task<RoomPrivacy> cached_room_privacy(tessarin_data::db::Pool pool, std::string room) {
  auto reading = tessarin_data::db::disco::cached_features(std::move(pool), std::move(room), "");
  auto features = co_await std::move(reading);
  if (!features) co_return RoomPrivacy::Unknown;
  co_return room_privacy_from_features(*features);
}

rt::Task<void> fetch_and_store_muc_members(transport::IqRequester& requester,
                                           tessarin_data::db::Pool pool, std::string account,
                                           std::string room) {
  constexpr std::string_view kMucLogTarget = "tessarin_proto::ops::muc";
  constexpr std::string_view kAdminNs = "http://jabber.org/protocol/muc#admin";
  auto room_jid = xmpp::Jid::parse(room);
  // A room that does not parse as a JID ends the task before any query is sent.
  if (!room_jid) co_return;
  std::vector<std::string> members;
  for (const std::string_view affiliation : {"member", "admin", "owner"}) {
    std::string id = tessarin_core::time::unique_id("muc-aff");
    xmpp::Element iq = xmpp::make_iq(xmpp::IqType::Get, id);
    iq.set_attr("to", room_jid->str());
    iq.append(xmpp::Element("query", std::string(kAdminNs))
                  .append(xmpp::Element("item", std::string(kAdminNs))
                              .set_attr("affiliation", std::string(affiliation))));
    auto asking = requester.iq_round_trip(std::move(id), std::move(iq));
    auto answer = co_await std::move(asking);
    if (!answer) {
      base::log::debug(kMucLogTarget, "muc#admin {} query for {} failed: {}", affiliation, room,
                       answer.error().to_string());
      continue;
    }
    // A round trip can succeed and still bring no element; that affiliation then adds nobody.
    if (!*answer) continue;
    for (const auto& item : (*answer)->children("item", kAdminNs)) {
      const auto jid = item.attr("jid");
      if (!jid) continue;
      std::string bare(jid->substr(0, jid->find('/')));
      if (bare.empty() || bare == account) continue;
      // One JID may come back under several affiliations; the first occurrence keeps its place.
      if (std::ranges::find(members, bare) == members.end()) members.push_back(std::move(bare));
    }
  }
  if (members.empty()) co_return;
  // The room is not moved here because the warning below still reads it.
  auto storing =
      tessarin_data::db::muc::add_members(std::move(pool), account, room, std::move(members));
  if (auto stored = co_await std::move(storing); !stored) {
    base::log::warn(kMucLogTarget, "persist affiliated MUC members for {} failed: {}", room,
                    stored.error().to_string());
  }
}

}  // namespace tessarin_proto::ops::muc
