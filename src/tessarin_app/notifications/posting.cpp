/*
 * Turns one buffered batch into desktop cards. flush_notifications posts channel posts as it meets
 * them and collects the messages that pass the decision, then post_grouped shows those as one card
 * per chat. The decision has already marked these messages as seen, so after an error the flush
 * forgets the marks of those left unshown; otherwise a repeat delivery would be refused. The first
 * error ends the batch and is returned.
 */
#include "tessarin_app/notifications/posting.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_data/notify/freedesktop.hpp"

namespace tessarin_app::notifications {

namespace {

namespace freedesktop = tessarin_data::notify::freedesktop;

// The decided notifications of one chat, by their place in the list, in list order.
struct ChatNotificationGroup {
  std::string chat;
  // Ascending, so the last entry is the chat's latest message in the batch.
  std::vector<std::size_t> members;
};

// The error that stopped posting, with the once-only keys of every decided message left unshown.
struct PostingFailure {
  base::Error error;
  std::vector<std::string> unshown_keys;
};

// Keeps the order of the list, so that keys[i] belongs to pending[i].
std::vector<std::string> notification_keys(const std::vector<PendingNotification>& pending) {
  std::vector<std::string> keys;
  for (const auto& p : pending) keys.push_back(tessarin_core::notify_seen::message_key(p.message));
  return keys;
}

// Takes the list by mutable reference because a lone message is moved out of it. That is sound
// because an index belongs to one group and is posted once.
rt::Task<base::Result<void>> post_chat_group(std::vector<PendingNotification>& pending,
                                             const ChatNotificationGroup& group) {
  if (group.members.size() == 1) {
    auto posting = post_one(std::move(pending[group.members.front()]));
    co_return co_await std::move(posting);
  }
  // For members 0, 2 and 5 the card is built from message 5 and given the count 3.
  const PendingNotification& latest = pending[group.members.back()];
  auto card = tessarin_data::notify::create_chat_aggregate_card(
      latest.message, latest.chat, latest.is_group, group.members.size());
  auto posting = freedesktop::post_managed(std::move(card));
  co_return co_await std::move(posting);
}

// post_pending that tells which messages were not shown when it stops.
rt::Task<std::optional<PostingFailure>> post_grouped(std::vector<PendingNotification> pending) {
  // Taken before posting starts, because posting moves messages out of the list and their keys
  // could not be computed afterwards.
  const std::vector<std::string> keys = notification_keys(pending);
  std::vector<bool> shown(pending.size(), false);
  // Collects the keys still marked as not shown. With three messages of which the first was shown,
  // it returns the keys at 1 and 2.
  auto failure_of = [&](base::Error error) {
    PostingFailure failure{std::move(error), {}};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!shown[i]) failure.unshown_keys.push_back(keys[i]);
    }
    return failure;
  };

  std::vector<ChatNotificationGroup> groups;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    std::string chat = pending[i].message.chat_id.str();
    if (chat.empty()) {
      // Belongs to no chat: shown at once.
      auto posting = post_one(std::move(pending[i]));
      auto posted = co_await std::move(posting);
      // Groups are posted after this loop, so messages already sorted into one count as unshown
      // here.
      if (!posted) co_return failure_of(std::move(posted.error()));
      shown[i] = true;
      continue;
    }
    // The linear search keeps groups in the order of their first message. Chats a, b, a give group
    // a with 0 and 2, then group b with 1.
    auto found = std::ranges::find(groups, chat, &ChatNotificationGroup::chat);
    if (found == groups.end()) {
      groups.push_back(ChatNotificationGroup{.chat = std::move(chat), .members = {}});
      // push_back may reallocate and invalidate the iterator, so it is taken afresh.
      found = groups.end() - 1;
    }
    found->members.push_back(i);
  }
  for (const auto& group : groups) {
    auto posting = post_chat_group(pending, group);
    auto posted = co_await std::move(posting);
    if (!posted) co_return failure_of(std::move(posted.error()));
    // Set after the post has succeeded, so a group's messages count as shown together or not at
    // all.
    for (std::size_t i : group.members) shown[i] = true;
  }
  co_return std::nullopt;
}

}  // namespace

rt::Task<base::Result<void>> post_one(PendingNotification pending) {
  auto card =
      tessarin_data::notify::create_message_card(pending.message, pending.chat, pending.is_group);
  auto posting = freedesktop::post_managed(std::move(card));
  co_return co_await std::move(posting);
}

rt::Task<base::Result<void>> post_pending(std::vector<PendingNotification> pending) {
  auto posting = post_grouped(std::move(pending));
  auto failure = co_await std::move(posting);
  // Hands back just the error. The marks of unshown messages are not taken back on this path, as
  // flush_notifications does.
  if (failure) co_return std::move(failure->error);
  co_return base::ok();
}

rt::Task<base::Result<void>> flush_notifications(std::vector<Notifiable> items,
                                                 NotificationContext context, bool suppressed) {
  if (items.empty()) co_return base::ok();
  // Dropped before any decision runs, so no message of the batch is marked as seen.
  if (suppressed) {
    base::log::debug(kNotificationsLogTarget, "notify: suppressed globally, dropping {} item(s)",
                     items.size());
    co_return base::ok();
  }
  std::vector<PendingNotification> decided;
  for (auto& item : items) {
    // Channel posts skip the message rules and go out during this loop, ahead of message cards
    // that were queued before them.
    if (auto* notice = std::get_if<tessarin_core::channel::ChannelPostNotice>(&item)) {
      auto posting =
          freedesktop::post_managed(tessarin_data::notify::create_channel_post_card(*notice));
      auto posted = co_await std::move(posting);
      if (!posted) {
        // The messages decided so far are marked but not yet posted, so their marks are taken
        // back. Messages later in the batch have not been decided and carry no mark from this
        // flush.
        auto forgetting = tessarin_core::notify_seen::forget_sightings(notification_keys(decided));
        co_await std::move(forgetting);
        co_return std::move(posted.error());
      }
      continue;
    }
    auto deciding = notification_for_message(context, std::move(std::get<XmppMessage>(item)));
    auto pending = co_await std::move(deciding);
    if (pending) decided.push_back(std::move(*pending));
  }
  auto posting = post_grouped(std::move(decided));
  auto failure = co_await std::move(posting);
  if (!failure) co_return base::ok();
  // Moves out the keys alone. The error is a separate member and is still intact for the return
  // below.
  auto forgetting = tessarin_core::notify_seen::forget_sightings(std::move(failure->unshown_keys));
  co_await std::move(forgetting);
  co_return std::move(failure->error);
}

}  // namespace tessarin_app::notifications
