/*
 * Builds the vCard text for sharing a contact and announces a channel's state on the event bus.
 * The vCard is plain string work that can fail only on the JID. The announcement is a coroutine
 * that first looks up the avatar URL in the database and then posts the event whatever the lookup
 * gave.
 */
#include "tessarin_app/commands/handlers_chat.hpp"

#include "tessarin_data/db.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_app::commands::handlers_chat {

base::Result<std::string> roster_vcard(std::string_view jid, std::string_view name) {
  auto parsed = xmpp::BareJid::parse(jid);
  if (!parsed) return std::move(parsed.error());
  const std::string_view shown = name.empty() ? std::string_view(parsed->str()) : name;
  std::string escaped;
  for (const char c : shown) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      // CR and LF are escaped one by one, so a CR LF pair in a name becomes two \n escapes.
      case '\r':
      case '\n':
        escaped += "\\n";
        break;
      case ';':
        escaped += "\\;";
        break;
      case ',':
        escaped += "\\,";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + escaped + "\r\nIMPP:xmpp:" + parsed->str() +
         "\r\nEND:VCARD\r\n";
}

rt::Task<void> publish_channel_read(tessarin_data::db::channel::Channel channel,
                                    std::string account,
                                    rt::Addr<tessarin_proto::events::EventBus> bus) {
  std::string photo;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (pool) {
    auto reading = tessarin_data::db::channel::channel_avatar_url(*pool, account, channel.address);
    auto url = co_await std::move(reading);
    if (url) photo = std::move(*url);
  }
  // The channel is moved only here, because the avatar query above still needs its address.
  bus.do_send(tessarin_proto::events::PublishEvent::from(
      tessarin_proto::events::ChannelUpdated{std::move(channel), std::move(photo)}));
}

}  // namespace tessarin_app::commands::handlers_chat
