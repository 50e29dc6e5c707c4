// Corrections of own messages (XEP-0308): the correction goes out, encrypted when the chat is,
// and only then is the stored message changed and the change shown.

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/message_correction.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_session/actor/handlers/chat_actions.hpp"
#include "tessarin_session/actor/ops/encryption.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/xep/0308_last_message_correction.hpp"

namespace tessarin_session::actor::handlers {
namespace {

namespace events = tessarin_proto::events;
using tessarin_core::controller::SendMessageCommand;

constexpr std::string_view kCorrectionLogTarget = "tessarin_session::actor::handlers";

// What the detached task needs, copied out of the actor. The task outlives the handler call and
// runs beside the actor, so it holds no reference to it and reaches it only by message through
// `self_addr`.
struct CorrectionWork {
  messages::EditTextMessage request;
  std::string account;
  // May be empty: the edit is accepted even so, and the sealing step is given the empty value.
  std::optional<omemo::ActorOmemoTransport> transport;
  tessarin_proto::transport::XmppSender sender;
  rt::Addr<events::EventBus> bus;
  std::optional<rt::Addr<XmppActor>> self_addr;
};

// Takes its work by value, so the data stays alive in the coroutine across each suspension. Every
// early return comes before the database update, which keeps the stored text as it was when the
// correction did not go out.
rt::Task<void> send_correction(CorrectionWork work) {
  const std::string chat = work.request.chat.str();
  // Stays false when the database cannot be opened or has no row for the chat; the correction is
  // then built as a one-to-one message.
  bool is_group = false;
  auto opening = tessarin_data::db::open();
  if (auto pool = co_await std::move(opening)) {
    auto loading = tessarin_data::db::chat::load_chat(*pool, work.account, chat);
    auto row = co_await std::move(loading);
    if (row && *row) is_group = (*row)->is_group;
  }

  SendMessageCommand command{
      .chat_id = work.request.chat,
      .local_id = tessarin_core::controller::LocalMessageId::from_unique("edit"),
      .content = {tessarin_core::controller::OutgoingMessageContent::Text{.text =
                                                                              work.request.text}},
      .link_metadata = work.request.link_metadata,
      .is_group = is_group,
  };
  // The server's copy of a one-to-one correction is the user's own send, not a new message.
  if (!is_group && work.self_addr) {
    // Posted ahead of the send, so the note is on its way to the actor before the server can
    // return its copy.
    work.self_addr->do_send(messages::NoteOwnCorrectionEcho{command.local_id.str()});
  }
  auto stanza = tessarin_proto::engine::outbound::build_send_message(command, work.account, {});
  if (!stanza) {
    base::log::warn(kCorrectionLogTarget, "EditTextMessage: could not build correction for chat {}",
                    chat);
    co_return;
  }
  // The stanza's own id is the new "edit" one, and this element points to the original message. It
  // is added before sealing, so that step is given the complete correction.
  stanza->append(xmpp::Element("replace", std::string(xmpp::xep::correction::kNs))
                     .set_attr("id", work.request.message_id));

  // Works on the stanza in place; the result says only whether it succeeded. After a failure the
  // stanza must not be sent, as its text may still be readable.
  auto sealing = ops::encryption::maybe_encrypt_stanza(work.account, std::move(work.transport),
                                                       *stanza, chat, is_group);
  auto sealed = co_await std::move(sealing);
  if (!sealed) {
    const std::string error = sealed.error().to_string();
    base::log::error(kCorrectionLogTarget, "OMEMO encrypt failed for edit in {}: {}; not sending",
                     chat, error);
    // The request was answered long before this point, so an event is the way left to tell the
    // user.
    work.bus.do_send(events::PublishEvent::from(
        events::MessageSendFailed{.chat_id = chat, .message = "Encryption failed: " + error}));
    co_return;
  }
  if (auto sent = work.sender.send_stanza(std::move(*stanza)); !sent) {
    base::log::error(kCorrectionLogTarget, "failed to send message correction: {}",
                     sent.error().to_string());
    co_return;
  }

  // Uses the original message's id, not that of the correction, so that the update finds the row
  // already stored.
  tessarin_core::models::XmppMessage record{.id = work.request.message_id,
                                            .chat_id = work.request.chat};
  if (auto own = tessarin_core::models::MessageSender::from_str(work.account)) {
    record.sender_id = std::move(*own);
  }
  record.text = work.request.text;
  record.link_metadata = work.request.link_metadata;
  record.is_outgoing = true;
  record.edited = true;
  auto reopening = tessarin_data::db::open();
  if (auto pool = co_await std::move(reopening)) {
    auto updating = tessarin_data::db::message::update_message_edit(*pool, work.account, record);
    auto updated = co_await std::move(updating);
    // A failed update is logged and no more: the correction has been sent, so the new text is
    // still shown.
    if (!updated) {
      base::log::warn(kCorrectionLogTarget, "update_message_edit failed: {}",
                      updated.error().to_string());
    }
  }
  work.bus.do_send(events::PublishEvent::from(events::MessageContentUpdated{std::move(record)}));
}

}  // namespace

SimpleResponse ChatActions::handle(messages::EditTextMessage m, ActorContext& ctx) {
  XmppActor& actor = self();
  if (!actor.conn.sender) return SimpleResponse::failure("not connected");
  // Account, transport and sender are read here, on the actor, and fixed for the whole task; a
  // later change of connection does not redirect an edit under way. The reply below means
  // accepted, not sent.
  rt::spawn_detached(ctx.executor(), send_correction(CorrectionWork{
                                         .request = std::move(m),
                                         .account = actor.current_own_bare(),
                                         .transport = omemo::omemo_transport(actor),
                                         .sender = *actor.conn.sender,
                                         .bus = actor.bus,
                                         .self_addr = actor.self_addr,
                                     }));
  return SimpleResponse::ok();
}

}  // namespace tessarin_session::actor::handlers
