/*
 * Turns channel messages sent to the command actor into session requests or database work.
 * Requests about the server take a recipient from the actor's xmpp link, send one message through
 * it, and map a missing link or a failed delivery to an answer of the expected type where the
 * command has one. Requests about stored channels go through the helpers, which open the database,
 * read rows by account, service and node, and convert them to entries; a failure there leaves that
 * part of the result at its default. Marking read writes first, then reloads the channel and
 * publishes it on the event bus.
 */
#include "tessarin_app/commands/channels.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/chat_helpers.hpp"
#include "tessarin_core/i18n.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_app::commands {
namespace {

namespace channel_db = tessarin_data::db::channel;
namespace models = tessarin_core::models;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::channel::ChannelAddress;
using tessarin_core::controller::SimpleResponse;

constexpr std::string_view kNotConnected = "Not connected";
// Answers an unfollow request whose id does not parse. It is separate from kNotConnected, as such
// an id stays wrong with a session too.
constexpr std::string_view kNotAChannelAddress = "Not a channel address";

// Shared start of the page query and the single-item query. Both hand their statement to
// channel_db::read_channel_items, so the columns have to stay in step with what that function
// reads. The queries append their own WHERE with a leading space.
constexpr const char* kChannelItemColumns =
    "SELECT item_id, title, summary, body, content_type, author_name,\n"
    "            author_jid, link, published_ts, read\n"
    "       FROM channel_items";

// The table key of a channel: the blog's JID and the microblog node, or service and node.
std::pair<std::string, std::string> channel_key(const ChannelAddress& address) {
  if (const auto* blog = std::get_if<ChannelAddress::Blog>(&address.value)) {
    return {blog->jid, std::string(tessarin_core::channel::kMicroblogNode)};
  }
  // Relies on an address that is not a Blog being a Community: std::get throws on anything else,
  // so a third kind would need its own branch above.
  const auto& community = std::get<ChannelAddress::Community>(address.value);
  return {community.service, community.node};
}

// Takes the row by value so that its texts are moved into the entry; callers pass a row they no
// longer need.
ChannelItemEntry channel_item_entry(channel_db::ChannelItem item) {
  return ChannelItemEntry{
      .published_ts = item.published_ts,
      .item_id = std::move(item.item_id),
      .title = std::move(item.title),
      .summary = std::move(item.summary),
      .body = std::move(item.body),
      .content_type = std::move(item.content_type),
      .author_name = std::move(item.author_name),
      .author_jid = std::move(item.author_jid),
      .link = std::move(item.link),
      .read = item.read,
  };
}

// Builds the list entry of one channel. `contact_names` maps JIDs to roster names and may be
// empty, in which case the name comes from the channel itself.
ChannelEntry channel_entry(channel_db::Channel channel, std::string avatar,
                           const std::map<std::string, std::string>& contact_names) {
  const bool is_blog = std::holds_alternative<ChannelAddress::Blog>(channel.address.value);
  const auto [service, node] = channel_key(channel.address);
  std::string name;
  // For a blog the service half of the key is its JID, which is why it can be looked up among the
  // contacts. The contact name wins over the stored title: carol@x with the contact name Carol and
  // the title "Stored title" is listed as Carol. An empty contact name counts as none, so the
  // title is tried next and the address's display name last.
  if (auto found = contact_names.find(service);
      found != contact_names.end() && !found->second.empty()) {
    name = found->second;
  } else if (!channel.title.empty()) {
    name = channel.title;
  } else {
    name = channel.address.display_name();
  }
  // Gives "Blog · carol@x" for a blog and "#untitled · pubsub.x" for a community. The numbered
  // placeholders let a translation change their order.
  std::string subtitle = is_blog ? tessarin_core::i18n::gettext_fmt("Blog · %1", {service})
                                 : tessarin_core::i18n::gettext_fmt("#%1 · %2", {node, service});
  return ChannelEntry{
      .unread_count = channel.unread_count,
      .last_item_ts = channel.last_item_ts,
      .channel_id = channel.address.to_uri(),
      .name = std::move(name),
      .subtitle = std::move(subtitle),
      .description = std::move(channel.description),
      .avatar = std::move(avatar),
      .last_item_title = std::move(channel.last_item_title),
      .subscription = channel.subscription,
      .is_blog = is_blog,
  };
}

// The avatar's file URL; empty when there is none or it cannot be looked up.
rt::Task<std::string> channel_avatar_or_empty(tessarin_data::db::Pool pool, std::string account,
                                              ChannelAddress address) {
  auto looking =
      channel_db::channel_avatar_url(std::move(pool), std::move(account), std::move(address));
  auto avatar = co_await std::move(looking);
  // A failed lookup is dropped without a log line, so callers cannot tell it from a channel that
  // has no avatar.
  co_return avatar ? std::move(*avatar) : std::string();
}

// Marks read with `write`, then announces the channel's new state; `what` names the item or
// channel in the warning of a failed write.
template <class Write>
rt::Task<void> mark_and_announce(std::string account, std::string channel_id, std::string what,
                                 rt::Addr<tessarin_proto::events::EventBus> bus, Write write) {
  // An id that is not a channel URI ends the task before the database is opened. Nobody is told,
  // as the handlers spawn this task and send no answer.
  auto address = ChannelAddress::parse_uri(channel_id);
  if (!address) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // `write` gets its own pool, account and address, because all three are needed again for the
  // reload.
  auto writing = write(*pool, account, *address);
  base::Result<void> written = co_await std::move(writing);
  // For a single item, an id that matches no row is no failure: it goes on to the reload and is
  // announced with an unchanged count.
  if (!written) {
    base::log::warn(kHandlersChatLogTarget, "marking {} read failed: {}", what,
                    written.error().to_string());
    co_return;
  }
  // Reading the channel again after the write puts the stored count into the event: with three
  // unread items, marking one announces 2. A channel without a stored row gives an empty value
  // here, and nothing is published.
  auto loading = channel_db::load_channel(*pool, account, *address);
  auto channel = co_await std::move(loading);
  if (!channel || !*channel) co_return;
  auto publishing =
      handlers_chat::publish_channel_read(std::move(**channel), std::move(account), std::move(bus));
  co_await std::move(publishing);
}

rt::Task<base::Result<void>> mark_item_read(tessarin_data::db::Pool pool, std::string account,
                                            ChannelAddress address, std::string item_id) {
  const auto [service, node] = channel_key(address);
  // The lambda refers to locals of this coroutine. They live in its frame, which lasts until the
  // await below has finished; handing the task out without awaiting it would leave the references
  // dangling.
  auto writing = pool.run([&](SQLite::Database& db) -> base::Result<void> {
    SQLite::Statement statement(
        db,
        "UPDATE channel_items SET read = 1\n"
        "          WHERE account = ?1 AND service_jid = ?2 AND node = ?3 AND item_id = ?4");
    statement.bind(1, account);
    statement.bind(2, service);
    statement.bind(3, node);
    statement.bind(4, item_id);
    // Marking a row that is already read, or matching none, also ends in success; the number of
    // changed rows is not looked at.
    statement.exec();
    return base::ok();
  });
  co_return co_await std::move(writing);
}

// Both parameters are taken by value, so the spawned task still owns them after the handler has
// returned. The session's answer is awaited and then dropped, since the refresh command has no
// reply to carry it.
rt::Task<void> refresh_channel(rt::Recipient<session_messages::RefreshChannel> session,
                               ChannelAddress address) {
  auto asking = session.send(session_messages::RefreshChannel{.address = std::move(address)});
  (void)co_await std::move(asking);
}

}  // namespace

namespace handlers_chat {

rt::Task<void> publish_channel_read(channel_db::Channel channel, std::string account,
                                    rt::Addr<tessarin_proto::events::EventBus> bus) {
  std::string avatar;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // A database that cannot be opened costs only the picture: the event still goes out, with an
  // empty photo.
  if (pool) {
    // The address is copied here because the whole channel is moved into the event afterwards.
    auto looking = channel_avatar_or_empty(std::move(*pool), std::move(account), channel.address);
    avatar = co_await std::move(looking);
  }
  bus.do_send(tessarin_proto::events::PublishEvent::from(
      tessarin_proto::events::ChannelUpdated{.channel = std::move(channel), .photo = avatar}));
}

// Sends one channel message to the session and gives its answer: "Not connected" without a
// session, an empty message after a failed delivery.
template <class M>
rt::Task<SimpleResponse> forward_channel_request(XmppRecipient<M> session, M message) {
  if (!session) co_return SimpleResponse::failure(std::string(kNotConnected));
  auto asking = session->send(std::move(message));
  auto reply = co_await std::move(asking);
  // Only the delivery is judged here. An answer that itself reports a failure, such as "server
  // said no", is passed on unchanged.
  if (!reply) co_return SimpleResponse::failure("");
  co_return std::move(*reply);
}

}  // namespace handlers_chat

namespace helpers {

rt::Task<ChannelsSnapshotResult> load_channels_snapshot(std::string account) {
  ChannelsSnapshotResult result;
  if (account.empty()) co_return result;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kChatHelpersLogTarget, "RequestChannels: db open failed: {}",
                    pool.error().to_string());
    co_return result;
  }
  auto loading = channel_db::load_channels(*pool, account);
  auto channels = co_await std::move(loading);
  if (!channels) co_return result;
  std::map<std::string, std::string> contact_names;
  // Contacts are read only if the list holds a blog, which saves the query for communities alone.
  // If that read fails, the map stays empty and names come from titles and addresses.
  const bool any_blog = std::any_of(channels->begin(), channels->end(), [](const auto& c) {
    return std::holds_alternative<ChannelAddress::Blog>(c.address.value);
  });
  if (any_blog) {
    auto reading = tessarin_data::db::roster::load_contacts(*pool, account);
    auto contacts = co_await std::move(reading);
    if (contacts) {
      for (auto& contact : *contacts) {
        // emplace keeps the first name if a JID occurs twice.
        contact_names.emplace(std::move(contact.jid), std::move(contact.display_name));
      }
    }
  }
  result.channels.reserve(channels->size());
  for (auto& channel : *channels) {
    // The avatar lookup copies the address, so it has to be created before the channel is moved
    // into its entry. Lookups run one after another, and the result keeps the order in which the
    // channels were loaded.
    auto looking = channel_avatar_or_empty(*pool, account, channel.address);
    std::string avatar = co_await std::move(looking);
    result.channels.push_back(channel_entry(std::move(channel), std::move(avatar), contact_names));
  }
  co_return result;
}

// Reads a page of items, then the channel's avatar and unread count. A bad channel id or an
// unopened database gives the default result. After that the three parts fail independently, so a
// failed item read can still come with avatar and count.
rt::Task<ChannelItemsResult> load_channel_items(std::string account,
                                                messages::RequestChannelItems request) {
  ChannelItemsResult result;
  auto address = ChannelAddress::parse_uri(request.channel_id);
  if (!address) co_return result;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return result;
  const auto [service, node] = channel_key(*address);
  // Without a requested time the bound is the largest 64-bit value, so the page starts at the
  // newest item.
  const std::int64_t before_ts =
      request.before_ts.value_or(std::numeric_limits<std::int64_t>::max());
  const std::optional<std::string> cursor_id = request.before_item_id;
  const std::int64_t limit = request.limit;
  auto reading =
      pool->run([&](SQLite::Database& db) -> base::Result<std::vector<channel_db::ChannelItem>> {
        // The page goes on after the last row shown: items of its time stored before it, then the
        // older ones. Without that row (no id, or deleted since) only the time is known.
        std::int64_t cursor_ts = before_ts;
        // No rowid is smaller than this, so unless a cursor row is found the equal-time condition
        // of the page query never holds and only strictly older items match.
        std::int64_t cursor_rowid = std::numeric_limits<std::int64_t>::min();
        if (cursor_id) {
          SQLite::Statement cursor(db,
                                   "SELECT published_ts, rowid FROM channel_items"
                                   " WHERE account = ?1 AND service_jid = ?2 AND node = ?3"
                                   " AND item_id = ?4");
          cursor.bind(1, account);
          cursor.bind(2, service);
          cursor.bind(3, node);
          cursor.bind(4, *cursor_id);
          // The stored time of the cursor row replaces the requested one, so that time and rowid
          // come from the same row. If the row is gone, both keep their starting values.
          if (cursor.executeStep()) {
            cursor_ts = cursor.getColumn(0).getInt64();
            cursor_rowid = cursor.getColumn(1).getInt64();
          }
        }
        // Times can repeat, so rowid decides within one time, and the condition must follow the
        // same order as ORDER BY, or pages would overlap or leave gaps. Take a(10), b(20), c(20),
        // d(30) with rowids 1 to 4 and c as the cursor: ?4 is 20 and ?6 is 3, so b passes as an
        // equal time with a smaller rowid and a passes as older.
        SQLite::Statement page(db, std::string(kChannelItemColumns) +
                                       " WHERE account = ?1 AND service_jid = ?2 AND node = ?3\n"
                                       "             AND (published_ts < ?4"
                                       " OR (published_ts = ?4 AND rowid < ?6))\n"
                                       "           ORDER BY published_ts DESC, rowid DESC\n"
                                       "           LIMIT ?5");
        page.bind(1, account);
        page.bind(2, service);
        page.bind(3, node);
        page.bind(4, cursor_ts);
        page.bind(5, limit);
        page.bind(6, cursor_rowid);
        return channel_db::read_channel_items(page);
      });
  auto items = co_await std::move(reading);
  if (items) {
    result.items.reserve(items->size());
    for (auto& item : *items) result.items.push_back(channel_item_entry(std::move(item)));
  }
  auto looking = channel_avatar_or_empty(*pool, account, *address);
  result.avatar = co_await std::move(looking);
  auto loading = channel_db::load_channel(*pool, account, *address);
  auto channel = co_await std::move(loading);
  // Both checks are needed: the outer one covers a failed load, the inner one a channel that has
  // no stored row.
  if (channel && *channel) result.unread_count = (*channel)->unread_count;
  co_return result;
}

// Looks up one item by its id within a channel. A bad address, a database failure and an unknown
// id look alike to the caller: `item` stays unset.
rt::Task<ChannelItemResult> load_channel_item(std::string account, std::string channel_id,
                                              std::string item_id) {
  ChannelItemResult result;
  auto address = ChannelAddress::parse_uri(channel_id);
  if (!address) co_return result;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return result;
  const auto [service, node] = channel_key(*address);
  auto reading =
      pool->run([&](SQLite::Database& db) -> base::Result<std::vector<channel_db::ChannelItem>> {
        SQLite::Statement query(db, std::string(kChannelItemColumns) +
                                        " WHERE account = ?1 AND service_jid = ?2 AND node = ?3"
                                        " AND item_id = ?4");
        query.bind(1, account);
        query.bind(2, service);
        query.bind(3, node);
        query.bind(4, item_id);
        return channel_db::read_channel_items(query);
      });
  auto items = co_await std::move(reading);
  if (items && !items->empty()) result.item = channel_item_entry(std::move(items->front()));
  co_return result;
}

}  // namespace helpers

// The handlers reach the account, the xmpp link and the event bus through this downcast. It is
// valid only while the object is the Channels part of a CommandActor.
CommandActor& Channels::self() {
  return static_cast<CommandActor&>(*this);
}

rt::Task<models::ChannelBrowsePayload> Channels::handle(messages::RequestChannelBrowse m,
                                                        CommandContext&) {
  auto browse = link_recipient(self().xmpp, &XmppLink::browse_channel_service);
  // The service is named in both failure answers, so it is copied into the request and not moved.
  if (!browse)
    co_return models::ChannelBrowsePayload::failed(m.service, std::string(kNotConnected));
  auto asking = browse->send(session_messages::BrowseChannelService{.service = m.service});
  auto reply = co_await std::move(asking);
  if (!reply) co_return models::ChannelBrowsePayload::failed(m.service, reply.error().to_string());
  co_return std::move(*reply);
}

rt::Task<models::ChannelNodeAvatarPayload> Channels::handle(messages::RequestChannelNodeAvatar m,
                                                            CommandContext&) {
  ChannelAddress address = ChannelAddress::make(std::move(m.service), std::move(m.node));
  // Built before the address is moved into the request. It answers both a missing link and a
  // failed delivery, so the caller learns the channel's id but not the cause.
  models::ChannelNodeAvatarPayload none{.channel_id = address.to_uri()};
  auto fetch = link_recipient(self().xmpp, &XmppLink::fetch_channel_node_avatar);
  if (!fetch) co_return none;
  auto asking =
      fetch->send(session_messages::FetchChannelNodeAvatar{.address = std::move(address)});
  auto reply = co_await std::move(asking);
  co_return reply ? std::move(*reply) : none;
}

rt::Task<models::ContactBlogPayload> Channels::handle(messages::RequestContactHasBlog m,
                                                      CommandContext&) {
  models::ContactBlogPayload payload{.jid = m.jid.jid(), .has_blog = false};
  auto check = link_recipient(self().xmpp, &XmppLink::contact_has_blog);
  if (!check) co_return payload;
  auto asking = check->send(session_messages::ContactHasBlog{.jid = m.jid.str()});
  auto reply = co_await std::move(asking);
  // `reply` is tested first, as a failed delivery holds no value to read. False therefore means no
  // blog or no answer, the same as without a session.
  payload.has_blog = reply && *reply;
  co_return payload;
}

rt::Task<models::FollowChannelPayload> Channels::handle(messages::FollowChannelRequested m,
                                                        CommandContext&) {
  ChannelAddress address = ChannelAddress::make(std::move(m.service), std::move(m.node));
  auto follow = link_recipient(self().xmpp, &XmppLink::follow_channel);
  if (!follow) {
    // Without a link the answer names the channel and the reason; after a failed delivery it is a
    // default payload with neither.
    co_return models::FollowChannelPayload{.channel_id = address.to_uri(),
                                           .message = std::string(kNotConnected)};
  }
  auto asking = follow->send(session_messages::FollowChannel{.address = std::move(address)});
  auto reply = co_await std::move(asking);
  if (!reply) co_return models::FollowChannelPayload{};
  co_return std::move(*reply);
}

rt::Task<SimpleResponse> Channels::handle(messages::UnfollowChannelRequested m, CommandContext&) {
  auto address = ChannelAddress::parse_uri(m.channel_id);
  // The address is checked before the link is used, so a bad id gets this text with or without a
  // session.
  if (!address) co_return SimpleResponse::failure(std::string(kNotAChannelAddress));
  auto forwarding = handlers_chat::forward_channel_request(
      link_recipient(self().xmpp, &XmppLink::unfollow_channel),
      session_messages::UnfollowChannel{.address = std::move(*address)});
  co_return co_await std::move(forwarding);
}

void Channels::handle(messages::RefreshChannelRequested m, CommandContext& ctx) {
  auto address = ChannelAddress::parse_uri(m.channel_id);
  auto refresh = link_recipient(self().xmpp, &XmppLink::refresh_channel);
  if (!address || !refresh) return;
  // The handler returns at once; the task works on its own recipient and address.
  ctx.spawn(refresh_channel(*refresh, std::move(*address)));
}

// No coroutine itself: it returns the helper's task, which got its own copy of the account. The
// two handlers below work the same way.
rt::Task<ChannelsSnapshotResult> Channels::handle(messages::RequestChannels, CommandContext&) {
  return helpers::load_channels_snapshot(self().account);
}

rt::Task<ChannelItemsResult> Channels::handle(messages::RequestChannelItems m, CommandContext&) {
  return helpers::load_channel_items(self().account, std::move(m));
}

rt::Task<ChannelItemResult> Channels::handle(messages::RequestChannelItem m, CommandContext&) {
  return helpers::load_channel_item(self().account, std::move(m.channel_id), std::move(m.item_id));
}

void Channels::handle(messages::MarkChannelItemRead m, CommandContext& ctx) {
  // The id is used twice, in the warning text and in the lambda. The lambda is passed by value
  // into the coroutine, so its copy lasts until the write is done.
  std::string item_id = m.item_id;
  ctx.spawn(mark_and_announce(
      self().account, std::move(m.channel_id), item_id, self().event_bus,
      [item_id](tessarin_data::db::Pool pool, std::string account, ChannelAddress address) {
        return mark_item_read(std::move(pool), std::move(account), std::move(address), item_id);
      }));
}

void Channels::handle(messages::MarkChannelRead m, CommandContext& ctx) {
  // Copied before the call because the id serves as address and as name in the warning. The order
  // in which arguments are evaluated is not fixed, so reading m.channel_id twice inside the call
  // could meet a string already moved from.
  std::string channel_id = m.channel_id;
  ctx.spawn(mark_and_announce(
      self().account, std::move(m.channel_id), std::move(channel_id), self().event_bus,
      [](tessarin_data::db::Pool pool, std::string account, ChannelAddress address) {
        return channel_db::mark_read(std::move(pool), std::move(account), std::move(address));
      }));
}

}  // namespace tessarin_app::commands
