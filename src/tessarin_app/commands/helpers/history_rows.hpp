#pragma once

// What the history commands add to loaded rows before the chat view gets them: the senders'
// cached photos, the quotes of replies whose target is in the same batch, and the photos of
// senders asked of the session afterwards; and one archive page as the history asks it. Part of
// tessarin_app::commands::helpers.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rt/actor.hpp"
#include "rt/executor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/history_fetch.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_app::commands::helpers {

inline constexpr std::string_view kHelpersLogTarget = "tessarin_app::commands::helpers";

// Sender identity text (a bare JID or a room occupant's full JID) to avatar file URL.
using SenderPhotos = std::map<std::string, std::string>;

// The cached avatars of the rows' senders, room occupants and bare JIDs looked up apart; empty
// on any failure.
rt::Task<SenderPhotos> batch_load_sender_photos(
    std::string account, const std::vector<tessarin_core::models::XmppMessage>& rows);

// The row with its sender's photo when it has none yet and the map has one.
tessarin_core::models::XmppMessage with_cached_sender_photo(tessarin_core::models::XmppMessage row,
                                                            const SenderPhotos& photos,
                                                            const xmpp::BareJid& own);

// The bare-JID senders without a cached photo, each once, in order of first appearance.
std::vector<std::string> uncached_sender_jids(
    const std::vector<tessarin_core::models::XmppMessage>& rows, const xmpp::BareJid& own,
    const SenderPhotos& photos);

// Replies without a quote get the text (else the caption) of their target when it is in the
// batch; the order is kept.
std::vector<tessarin_core::models::XmppMessage> with_reply_text_from_batch(
    std::vector<tessarin_core::models::XmppMessage> rows);

// Asks the session for the senders' avatars in a task of its own and publishes each one found
// as SenderPhotoUpdated, on `executor`; nothing without a session or senders.
void spawn_sender_photo_updates(rt::Executor executor,
                                std::shared_ptr<history_fetch::HistorySession> session,
                                rt::Addr<tessarin_proto::events::EventBus> bus, std::string chat,
                                std::vector<std::string> jids);

// Publishes a history event and waits until the bus has taken it, so that the rows reach the
// view before the command's reply; a failed delivery is logged.
rt::Task<void> publish_history_event(tessarin_proto::events::AppEvent event,
                                     rt::Addr<tessarin_proto::events::EventBus> bus);

// One archive page query of the history.
struct MamPageRequest {
  std::string chat_jid;
  std::string account_jid;
  // The archive id to page back from; empty for the newest page.
  std::string before;
  std::int32_t max = 0;
  bool is_group = false;

  // "rsm_before", "rsm_max" and, outside rooms, "mam_with".
  std::map<std::string, std::string> filters() const;
};

// The page from the room's archive, or the account's own for a one-to-one chat.
rt::Task<base::Result<tessarin_proto::models::MamSyncResult>> mam_sync_page(
    history_fetch::HistorySession& session, MamPageRequest request);

}  // namespace tessarin_app::commands::helpers
