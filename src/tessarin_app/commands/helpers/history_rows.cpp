/*
 * Fills in sender photos and reply quotes on loaded history rows, and carries the history's events
 * and archive queries. The batch load, the row filler and the list of uncached senders key a
 * sender by the same identity text, so one loaded map serves both to fill rows and to find who
 * still lacks a photo. Those JIDs can then go to a detached task that asks the session and posts
 * an event for each photo found. A failed lookup ends in missing photos, not in an error for the
 * caller.
 */
#include "tessarin_app/commands/helpers/history_rows.hpp"

#include <set>
#include <utility>

#include "base/log.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/wire/message.hpp"

namespace tessarin_app::commands::helpers {
namespace {

using tessarin_core::models::XmppMessage;
using tessarin_proto::wire::message::SenderAvatarIdentity;

std::optional<SenderAvatarIdentity> photo_identity(const XmppMessage& row,
                                                   const xmpp::BareJid& own) {
  return tessarin_proto::wire::message::sender_avatar_identity(row, own, std::nullopt);
}

// This text is the key in SenderPhotos, so loading and lookup must both go through here to match.
std::string identity_text(const SenderAvatarIdentity& identity) {
  return std::visit([](const auto& jid) { return jid.str(); }, identity);
}

// The parameters are taken by value so that the coroutine's frame owns them: the task runs
// detached, and the shared pointer keeps the session alive across the wait.
rt::Task<void> sender_photo_task(std::shared_ptr<history_fetch::HistorySession> session,
                                 rt::Addr<tessarin_proto::events::EventBus> bus, std::string chat,
                                 std::vector<std::string> jids) {
  auto asking = session->contact_avatars(std::move(jids));
  auto avatars = co_await std::move(asking);
  if (!avatars) {
    base::log::warn(kHelpersLogTarget, "sender avatar lookup failed chat={} err={}", chat,
                    avatars.error().to_string());
    co_return;
  }
  for (auto& [jid, url] : *avatars) {
    // A sender listed without a URL gets no event, so a photo already shown is not replaced by an
    // empty one.
    if (url.empty()) continue;
    bus.do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::SenderPhotoUpdated{tessarin_core::models::SenderPhotoUpdate{
            .jid = jid, .photo = url, .muc_jid = std::nullopt}}));
  }
}

}  // namespace

// The rows are taken by reference and read after the first suspension, so the caller must keep
// them alive until the task has finished.
rt::Task<SenderPhotos> batch_load_sender_photos(std::string account,
                                                const std::vector<XmppMessage>& rows) {
  auto opening = tessarin_data::db::open_read();
  auto pool = co_await std::move(opening);
  if (!pool) co_return SenderPhotos{};
  auto own = xmpp::BareJid::parse(account);
  if (!own) co_return SenderPhotos{};
  // Both lists may name a sender several times, once for each of its rows; the resulting map still
  // has one entry per key.
  std::vector<std::string> occupants;
  std::vector<std::string> bare;
  for (const XmppMessage& row : rows) {
    auto identity = photo_identity(row, *own);
    if (!identity) continue;
    (std::holds_alternative<xmpp::FullJid>(*identity) ? occupants : bare)
        .push_back(identity_text(*identity));
  }
  SenderPhotos photos;
  // Occupants and bare JIDs need separate queries because the policy flag differs: true for
  // occupants, false for bare JIDs.
  auto reading_occupants = tessarin_data::db::avatar::avatar_file_urls_bulk_with_policy(
      *pool, account, std::move(occupants), true);
  // A failed query adds nothing, and the result of the other one is still returned.
  if (auto found = co_await std::move(reading_occupants)) photos.merge(*found);
  auto reading_bare = tessarin_data::db::avatar::avatar_file_urls_bulk_with_policy(
      *pool, account, std::move(bare), false);
  if (auto found = co_await std::move(reading_bare)) photos.merge(*found);
  co_return photos;
}

XmppMessage with_cached_sender_photo(XmppMessage row, const SenderPhotos& photos,
                                     const xmpp::BareJid& own) {
  // A photo the row already has wins over the cached one.
  if (!row.sender_photo.empty()) return row;
  auto identity = photo_identity(row, own);
  if (!identity) return row;
  auto found = photos.find(identity_text(*identity));
  if (found != photos.end()) row.sender_photo = found->second;
  return row;
}

std::vector<std::string> uncached_sender_jids(const std::vector<XmppMessage>& rows,
                                              const xmpp::BareJid& own,
                                              const SenderPhotos& photos) {
  std::vector<std::string> jids;
  std::set<std::string> taken;
  for (const XmppMessage& row : rows) {
    auto identity = photo_identity(row, own);
    // Room occupants are left out even when they have no cached photo; only bare JIDs are
    // returned.
    if (!identity || !std::holds_alternative<xmpp::BareJid>(*identity)) continue;
    std::string jid = identity_text(*identity);
    // The JID is inserted only when it has no cached photo, and the insertion reports false for
    // one already taken. Two rows from bob@x thus give one entry.
    if (photos.contains(jid) || !taken.insert(jid).second) continue;
    jids.push_back(std::move(jid));
  }
  return jids;
}

// Works in two passes, collecting the quotes first, so a reply finds its target whether that
// stands before or after it in the batch.
std::vector<XmppMessage> with_reply_text_from_batch(std::vector<XmppMessage> rows) {
  std::map<std::string, std::string> quotes;
  for (const XmppMessage& row : rows) {
    const std::string& quote = row.text.empty() ? row.caption : row.text;
    if (quote.empty()) continue;
    for (const std::string* id : {&row.id, &row.origin_id, &row.stanza_id}) {
      // A row is filed under each id it has, so a reply may name any of the three. When two rows
      // share an id, the later row's quote replaces the earlier one.
      if (!id->empty()) quotes[*id] = quote;
    }
  }
  for (XmppMessage& row : rows) {
    // A quote that came with the row is kept, even if the target's text in the batch differs.
    if (row.reply_to_id.empty() || !row.reply_to_text.empty()) continue;
    auto found = quotes.find(row.reply_to_id);
    if (found != quotes.end()) row.reply_to_text = found->second;
  }
  return rows;
}

void spawn_sender_photo_updates(rt::Executor executor,
                                std::shared_ptr<history_fetch::HistorySession> session,
                                rt::Addr<tessarin_proto::events::EventBus> bus, std::string chat,
                                std::vector<std::string> jids) {
  if (!session || jids.empty()) return;
  rt::spawn_detached(std::move(executor), sender_photo_task(std::move(session), std::move(bus),
                                                            std::move(chat), std::move(jids)));
}

rt::Task<void> publish_history_event(tessarin_proto::events::AppEvent event,
                                     rt::Addr<tessarin_proto::events::EventBus> bus) {
  // Unlike the do_send used for photos, this send gives a result to await, which is what lets the
  // caller rely on the order.
  auto publishing = bus.send(tessarin_proto::events::PublishEventQueued::from(std::move(event)));
  auto published = co_await std::move(publishing);
  if (!published) {
    base::log::warn(kHelpersLogTarget, "history event publish failed: {}",
                    published.error().to_string());
  }
}

std::map<std::string, std::string> MamPageRequest::filters() const {
  // For a direct chat with bob@x, an empty `before` and a max of 50, the filters are rsm_before
  // "", rsm_max "50" and mam_with "bob@x". The empty rsm_before is still sent, as that asks for
  // the newest page.
  std::map<std::string, std::string> filters{{"rsm_before", before},
                                             {"rsm_max", std::to_string(max)}};
  if (!is_group) filters.emplace("mam_with", chat_jid);
  return filters;
}

// The session is taken by reference, so the caller must keep it alive until the task has finished.
rt::Task<base::Result<tessarin_proto::models::MamSyncResult>> mam_sync_page(
    history_fetch::HistorySession& session, MamPageRequest request) {
  // A room is named by the first argument, a direct chat by an empty one together with the
  // mam_with filter. This test of is_group and the one in filters() must therefore stay in step.
  auto querying = session.mam_sync(request.is_group ? request.chat_jid : std::string(),
                                   request.account_jid, request.filters());
  co_return co_await std::move(querying);
}

}  // namespace tessarin_app::commands::helpers
