// Retraction of own messages (XEP-0424) and moderation of room messages (XEP-0425): the request
// goes out first; the stored message is emptied only once it went (a retraction was queued, the
// room answered a moderation), and the reply says whether it reached the server.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_correction.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_session/actor/handlers/chat_actions.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

namespace events = tessarin_proto::events;
namespace message_db = tessarin_data::db::message;

constexpr std::string_view kRetractionLogTarget = "tessarin_session::actor::handlers";

// True for an empty text too. The unsigned char parameter matters: std::isspace is undefined for
// negative values, which the bytes of non-ASCII UTF-8 text can be where char is signed.
bool blank_text(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// Empties the stored message and shows it; `kind` names the request in the warnings.
rt::Task<void> store_retraction(std::string account, rt::Addr<events::EventBus> bus,
                                std::string chat, std::string message_id, std::string retracted_by,
                                std::string reason, bool own_only, std::string_view kind) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // By now the request is already out, so a database failure is only logged and falls through to
  // the warning at the end.
  if (!pool) {
    base::log::warn(kRetractionLogTarget, "{} could not open the db: {}", kind,
                    pool.error().to_string());
  } else {
    // Own messages only: the row must be the account's; a moderation decides the right itself.
    message_db::SupersessionAuthor author{.sender = own_only ? account : std::string(),
                                          .is_self = own_only};
    auto retracting =
        message_db::retract_message(*pool, account, chat, message_id, retracted_by, reason, author);
    auto retracted = co_await std::move(retracting);
    if (!retracted) {
      base::log::warn(kRetractionLogTarget, "retract_message failed: {}",
                      retracted.error().to_string());
    }
    // Loaded again so that the event carries the row as stored, not a copy patched by hand.
    auto loading = message_db::load_message_by_id(*pool, account, chat, message_id);
    auto loaded = co_await std::move(loading);
    if (loaded && *loaded) {
      bus.do_send(events::PublishEvent::from(events::MessageRetracted{std::move(**loaded)}));
      co_return;
    }
  }
  // Reached when the database did not open, when the load failed and when there is no such row; no
  // event is published in these cases.
  base::log::warn(kRetractionLogTarget, "{} chat={} target={} but the row disappeared",
                  kind == "retraction" ? "retracted" : "moderated", chat, message_id);
}

}  // namespace

// Picks the text shown to the user. The server's own words win if there are any, then a sentence
// chosen by the error condition, then a general one. A Forbidden reply with a blank text, for
// example, gives the sentence about not being allowed to moderate.
std::string moderation_error_message(const ops::IqError& error) {
  const auto& stanza_error = error.stanza_error();
  // Other kinds of failure carry no stanza error to explain, so they get the general sentence.
  if (error.kind() != ops::IqError::Kind::ErrorReply || !stanza_error) {
    return "Could not remove the message";
  }
  // The first text that is not blank is taken, whatever its language.
  for (const auto& [lang, text] : stanza_error->texts) {
    if (!blank_text(text)) return text;
  }
  using Condition = xmpp::StanzaErrorCondition;
  switch (stanza_error->condition) {
    case Condition::FeatureNotImplemented:
    case Condition::ServiceUnavailable:
      return "This group's server does not support moderation";
    case Condition::Forbidden:
    case Condition::NotAllowed:
      return "You are not allowed to moderate messages in this group";
    case Condition::ItemNotFound:
      return "The server could not find this message";
    default:
      return "Could not remove the message";
  }
}

// Sends without waiting for an answer, so success means that the stanza was handed to the sender.
// Each failure returns before the stored message is touched.
rt::Task<SimpleResponse> ChatActions::handle(messages::RetractMessage m, ActorContext&) {
  XmppActor& actor = self();
  if (!actor.conn.sender) co_return SimpleResponse::failure("not connected");
  auto stanza = tessarin_proto::engine::outbound::build_retraction_message(m.chat.str(), m.is_group,
                                                                           m.message_id);
  if (!stanza) co_return SimpleResponse::failure("invalid retraction target");
  std::string account = actor.current_own_bare();
  rt::Addr<events::EventBus> bus = actor.bus;
  if (auto sent = actor.conn.sender->send_stanza(std::move(*stanza)); !sent) {
    base::log::error(kRetractionLogTarget, "failed to send retraction: {}",
                     sent.error().to_string());
    co_return SimpleResponse::failure("send failed");
  }
  // The author and the reason stay empty because the user takes back an own message, and own_only
  // limits the change to rows sent by the account. It is awaited so that the row is dealt with
  // before the reply, but its failures are only logged: the retraction cannot be called back.
  auto storing = store_retraction(std::move(account), std::move(bus), m.chat.str(), m.message_id,
                                  std::string(), std::string(), true, "retraction");
  co_await std::move(storing);
  co_return SimpleResponse::ok();
}

rt::Task<SimpleResponse> ChatActions::handle(messages::ModerateMessage m, ActorContext&) {
  XmppActor& actor = self();
  if (!actor.conn.sender || !actor.self_addr) co_return SimpleResponse::failure("not connected");
  // Everything needed from the actor is copied before the first co_await, as the session's fields
  // can change while the room's answer is awaited.
  std::string account = actor.current_own_bare();
  tessarin_proto::transport::XmppSender sender = *actor.conn.sender;
  rt::Addr<XmppActor> self_addr = *actor.self_addr;
  rt::Addr<events::EventBus> bus = actor.bus;
  std::string id = tessarin_core::time::unique_id("moderate");
  auto request = tessarin_proto::engine::outbound::build_moderation_iq(id, m.chat.str(),
                                                                       m.message_id, m.reason);
  // Checked before anything is sent, so an invalid target costs no round trip.
  if (!request) co_return SimpleResponse::failure("invalid moderation target");
  // The id is the one already written into the request; the two must be equal for the answer to be
  // matched to it.
  auto round_trip = ops::iq_round_trip_raw(std::move(sender), std::move(self_addr), std::move(id),
                                           std::move(*request));
  ops::IqOutcome outcome = co_await std::move(round_trip);
  // The room refused or did not answer, so the stored message keeps its content and the user is
  // told why.
  if (!outcome) {
    base::log::error(kRetractionLogTarget, "moderation failed: {}", outcome.error().to_string());
    co_return SimpleResponse::failure(moderation_error_message(outcome.error()));
  }
  // The account is passed twice: as the owner of the chat and as the one who retracted. own_only
  // is false because a moderator removes other people's messages, and the room has already granted
  // the right.
  auto storing = store_retraction(account, std::move(bus), m.chat.str(), m.message_id, account,
                                  m.reason.value_or(std::string()), false, "moderation");
  co_await std::move(storing);
  co_return SimpleResponse::ok();
}

}  // namespace tessarin_session::actor::handlers
