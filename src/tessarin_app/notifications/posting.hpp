#pragma once

// A flush of the queued items: each decided in queue order, channel posts shown as they are
// reached, then the decided messages shown one card per chat. Part of
// tessarin_app::notifications.

#include <vector>

#include "base/error.hpp"
#include "tessarin_app/notifications/decision.hpp"

namespace tessarin_app::notifications {

// Decides and posts the items; `suppressed` drops them all unposted. The first posting error
// ends the flush and is its result. The once-only marks of the messages that were decided but
// not shown are taken back, so that a later delivery of them can still notify.
rt::Task<base::Result<void>> flush_notifications(std::vector<Notifiable> items,
                                                 NotificationContext context, bool suppressed);

// Posts the decided notifications one card per chat, the chats in the order each first appears:
// a chat's only message as its card, more than one as a summary card of the last with their
// count. Stops at the first error.
rt::Task<base::Result<void>> post_pending(std::vector<PendingNotification> pending);

// Posts the card of one message.
rt::Task<base::Result<void>> post_one(PendingNotification pending);

}  // namespace tessarin_app::notifications
