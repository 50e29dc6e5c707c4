/*
 * Shows and closes desktop notifications over the session bus and keeps their ids on record, so
 * that a chat's notifications can be replaced or removed later. post_managed looks up the chat's
 * latest id, posts over it, records the new id and closes those it displaced. The clear functions
 * load ids and hand them to close_ids, which closes and forgets them one by one. Overloads without
 * a records argument open the application database and run their counterpart on it. Bus calls
 * block, so the coroutines send them through on_bus, while post_raw and call block whoever calls
 * them.
 */
#include "tessarin_data/notify/freedesktop.hpp"

#include <cstddef>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/sailfish_notifications.hpp"
#include "tessarin_data/dbus/connection.hpp"
#include "tessarin_data/notify/bus_task.hpp"

namespace tessarin_data::notify::freedesktop {
namespace {

using dbus::Value;

constexpr std::string_view kLogTarget = "tessarin_data::notify::freedesktop";
// The two literals join into three words, which begin every remote action. The space inside the
// first one, at its end, is needed to keep the words apart.
constexpr std::string_view kAdaptor =
    "vuzedid-tessarin.vuzedid-tessarin /vuzedid_tessarin/notifications "
    "vuzedid_tessarin.vuzedid_tessarin";
constexpr std::string_view kAggregateTag = "chat:__aggregate__";
constexpr std::string_view kChatTagPrefix = "chat:";

// Most significant byte first: 10 is written as 00 00 00 0A.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Writes one UTF-16 unit, high byte first: 0x20AC gives 20 AC. Higher bits would be lost, so
// callers split larger code points beforehand.
void put_be16(std::string& out, char32_t unit) {
  out += static_cast<char>((unit >> 8) & 0xFF);
  out += static_cast<char>(unit & 0xFF);
}

// The aggregate tag also starts with "chat:", so it has to be excluded by name: it stands for no
// single chat that could be answered or marked as read.
bool quick_actions_apply(const NotificationCard& card) {
  return card.tag.starts_with(kChatTagPrefix) && card.tag != kAggregateTag &&
         !card.no_quick_actions;
}

// Builds the arguments of Notify in the order the desktop notification interface fixes:
// application name, replaced id, icon, summary, body, actions, hints and timeout.
std::vector<Value> notify_args(const NotificationCard& card, std::uint32_t replaces_id) {
  const bool quick = quick_actions_apply(card);
  // Actions are a flat list of key and label pairs; "default" is the activation of the
  // notification itself.
  std::vector<std::string> actions = {"default", ""};
  std::vector<std::pair<std::string, Value>> hints = {
      {"image-path", Value(card.image.value_or(std::string(kAppIcon)))},
      {"category", Value("vuzedid-tessarin-message")},
      {"urgency", Value(std::uint8_t{2})},
      {"x-nemo-remote-action-default",
       Value(remote_action("openNotification", {{"route", card.route}}))},
  };
  if (quick) {
    // Each key must return in the names of its hints: "reply" belongs to
    // "x-nemo-remote-action-reply". An action renamed here only would lose its remote call.
    actions.insert(actions.end(), {"reply", "Reply", "markAsRead", "Mark as read"});
    hints.emplace_back(
        "x-nemo-remote-action-reply",
        Value(remote_action("replyToNotification",
                            {{"route", card.route}, {"messageId", card.message_id}})));
    // Makes the reply action ask for text; the hint after it describes the input field.
    hints.emplace_back("x-nemo-remote-action-type-reply", Value("input"));
    hints.emplace_back(
        "x-nemo-remote-action-input-reply",
        Value::string_dict({{"label", Value("Message")}, {"editable", Value(true)}}));
    hints.emplace_back("x-nemo-remote-action-markAsRead",
                       Value(remote_action("markNotificationRead", {{"route", card.route}})));
  }
  return {Value("Tessarin"),
          Value(replaces_id),
          Value(kAppIcon),
          Value(card.summary),
          Value(card.body),
          Value::string_array(std::move(actions)),
          Value::string_dict(std::move(hints)),
          Value(std::int32_t{0})};
}

base::Result<void> close_one(std::uint32_t id) {
  auto closed = call("CloseNotification", {Value(id)});
  if (!closed) return std::move(closed).error();
  return base::ok();
}

// The job captures the id by value, so the worker depends on nothing in this coroutine.
rt::Task<base::Result<void>> close_on_bus(std::uint32_t id) {
  auto job = [id] { return close_one(id); };
  co_return co_await on_bus(std::move(job));
}

// close_ids over a list of ids that may have failed to load.
rt::Task<base::Result<void>> close_listed(base::Result<NotificationIds> ids,
                                          NotificationRecords& records) {
  // A failed lookup is returned before anything is closed.
  if (!ids) co_return std::move(ids).error();
  co_return co_await close_ids(std::move(*ids), records);
}

// Runs `operation` on the records of the application database. Callers name the operation
// before awaiting: GCC 12 destroys a closure that is a temporary of a co_await expression twice.
template <class F>
rt::Task<base::Result<void>> on_app_table(F& operation) {
  // `operation` is a reference to a closure in the caller's frame, which stays alive because the
  // caller awaits this task.
  auto pool = co_await db::open();
  if (!pool) co_return std::move(pool).error();
  db::sailfish_notifications::Records records(std::move(*pool));
  // Awaited here, not handed back as a task, because `records` lives in this frame and the
  // operation uses it to the end.
  co_return co_await operation(records);
}

}  // namespace

// With a replaces_id of 0 the service makes a new notification. The id it answers with is the one
// to record and close later.
base::Result<std::uint32_t> post_raw(const NotificationCard& card, std::uint32_t replaces_id) {
  auto reply = call("Notify", notify_args(card, replaces_id));
  if (!reply) return std::move(reply).error();
  return dbus::arg<std::uint32_t>(*reply, 0);
}

// Gets the session connection on each call and waits at most kReplyTimeout for the reply, so it
// must not run on an event loop.
base::Result<std::vector<Value>> call(std::string_view method, const std::vector<Value>& args) {
  auto connection = dbus::Connection::session();
  if (!connection) return std::move(connection).error();
  return dbus::Proxy(*connection, std::string(kService), std::string(kObjectPath),
                     std::string(kInterface), kReplyTimeout)
      .call(method, args);
}

// Joins the adaptor, the method and the encoded arguments with single spaces. Keys are sent as
// arguments too: {"route", r} adds two words, the encoded "route" and the encoded r. Base64
// contains no space, so a value with spaces still stays one word.
std::string remote_action(
    std::string_view method,
    std::initializer_list<std::pair<std::string_view, std::string_view>> args) {
  std::string out(kAdaptor);
  out += ' ';
  out += method;
  for (const auto& [key, value] : args) {
    out += ' ';
    out += qvariant_qstring(key);
    out += ' ';
    out += qvariant_qstring(value);
  }
  return out;
}

// Writes the text as Qt serialises a QVariant holding a QString, then encodes it in Base64. The
// layout is type, null flag, byte length and UTF-16 text, all big-endian: "A" gives 00 00 00 0A,
// 00, 00 00 00 02, 00 41.
std::string qvariant_qstring(std::string_view text) {
  std::string utf16;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = base::decode_scalar(text.substr(i));
    i += length;
    if (cp >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair. For U+1F600 the remainder is 0xF600; its
      // upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
      put_be16(utf16, 0xD800 + ((cp - 0x10000) >> 10));
      put_be16(utf16, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put_be16(utf16, cp);
    }
  }
  constexpr std::uint32_t kStringType = 10;
  std::string bytes;
  put_be32(bytes, kStringType);
  bytes += '\0';  // not null
  // The length counts bytes, not UTF-16 units, so it is twice the number of units.
  put_be32(bytes, static_cast<std::uint32_t>(utf16.size()));
  bytes += utf16;
  return base::base64::encode(bytes);
}

// The order matters: the old id is needed for the post, and the new id is known only from its
// reply. A failed lookup or post returns before anything is recorded.
rt::Task<base::Result<void>> post_managed(NotificationCard card, NotificationRecords& records) {
  std::string chat_id =
      card.tag.starts_with(kChatTagPrefix) ? card.tag.substr(kChatTagPrefix.size()) : "";
  // Copied now, because the card is moved into the closure before the id is registered.
  std::string message_id = card.message_id;
  auto latest = co_await records.latest_id(chat_id);
  if (!latest) co_return std::move(latest).error();
  // Without an earlier notification the id is 0, which replaces nothing.
  auto post = [card = std::move(card), replaces = latest->value_or(0)] {
    return post_raw(card, replaces);
  };
  auto id = co_await on_bus(std::move(post));
  if (!id) co_return std::move(id).error();
  auto displaced = co_await records.register_id(std::move(chat_id), *id, std::move(message_id));
  if (!displaced) co_return std::move(displaced).error();
  for (std::uint32_t old : *displaced) {
    // A displaced notification that will not close stays on screen; nothing else depends on it.
    auto job = [old] {
      if (auto closed = close_one(old); !closed) {
        base::log::debug(kLogTarget, "could not close displaced notification {}: {}", old,
                         closed.error().to_string());
      }
      return base::ok();
    };
    // The job reports success even when closing failed, so only a failed worker task ends the loop
    // here.
    if (auto done = co_await on_bus(std::move(job)); !done) co_return done;
  }
  co_return base::ok();
}

// Closes before forgetting: when a close fails, its record remains and a later clear can find it
// again. The first failure stops the loop, leaving later ids shown and on record. An empty list
// succeeds without a bus call.
rt::Task<base::Result<void>> close_ids(NotificationIds ids, NotificationRecords& records) {
  for (std::uint32_t id : ids) {
    if (auto closed = co_await close_on_bus(id); !closed) co_return closed;
    if (auto forgotten = co_await records.delete_id(id); !forgotten) co_return forgotten;
  }
  co_return base::ok();
}

rt::Task<base::Result<void>> clear_chat(std::string chat_id, NotificationRecords& records) {
  auto ids = co_await records.ids_for_chat(std::move(chat_id));
  co_return co_await close_listed(std::move(ids), records);
}

rt::Task<base::Result<void>> clear_all_managed(NotificationRecords& records) {
  auto ids = co_await records.all_ids();
  co_return co_await close_listed(std::move(ids), records);
}

// Closes only the notifications recorded for these messages of the chat; its others stay.
rt::Task<base::Result<void>> clear_messages(std::string chat_id,
                                            std::vector<std::string> message_ids,
                                            NotificationRecords& records) {
  auto ids = co_await records.ids_for_messages(std::move(chat_id), std::move(message_ids));
  co_return co_await close_listed(std::move(ids), records);
}

rt::Task<base::Result<void>> post_managed(NotificationCard card) {
  // Capturing by reference works because this coroutine's frame holds the card until the await is
  // over. The closure moves the card away, so it can run only once, and on_app_table calls it at
  // most once.
  auto operation = [&](NotificationRecords& records) {
    return post_managed(std::move(card), records);
  };
  co_return co_await on_app_table(operation);
}

rt::Task<base::Result<void>> close_ids(NotificationIds ids) {
  auto operation = [&](NotificationRecords& records) { return close_ids(std::move(ids), records); };
  co_return co_await on_app_table(operation);
}

rt::Task<base::Result<void>> clear_chat(std::string chat_id) {
  auto operation = [&](NotificationRecords& records) {
    return clear_chat(std::move(chat_id), records);
  };
  co_return co_await on_app_table(operation);
}

rt::Task<base::Result<void>> clear_all_managed() {
  auto operation = [](NotificationRecords& records) { return clear_all_managed(records); };
  co_return co_await on_app_table(operation);
}

rt::Task<base::Result<void>> clear_messages(std::string chat_id,
                                            std::vector<std::string> message_ids) {
  // The three-argument call selects the overload that works on given records, so this does not
  // call itself.
  auto operation = [&](NotificationRecords& records) {
    return clear_messages(std::move(chat_id), std::move(message_ids), records);
  };
  co_return co_await on_app_table(operation);
}

}  // namespace tessarin_data::notify::freedesktop
