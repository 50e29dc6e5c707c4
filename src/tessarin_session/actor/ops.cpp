/*
 * Sends IQ requests and waits for their answers, and provides small tasks that ask the actor
 * something or make it reconnect. For a request, a waiter is registered with the actor under the
 * IQ id, the stanza goes out through the sender, and the answer comes back over a oneshot channel.
 * These tasks reach the actor by message only, so they need no access to its state.
 */
#include "tessarin_session/actor/ops.hpp"

#include <utility>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_session::actor::ops {

rt::oneshot::Receiver<IqOutcome> register_iq_waiter(const rt::Addr<XmppActor>& actor,
                                                    const std::string& id,
                                                    const xmpp::Element& stanza) {
  auto [tx, rx] = rt::oneshot::channel<IqOutcome>();
  std::optional<xmpp::Jid> to;
  // A `to` that does not parse and one that is missing are treated alike: the waiter is registered
  // without an addressee.
  if (auto parsed = xmpp::stanza_to(stanza); parsed && *parsed) to = std::move(**parsed);
  actor.do_send(messages::RegisterIqWaiter{.id = id, .tx = std::move(tx), .to = std::move(to)});
  return std::move(rx);
}

rt::Task<IqOutcome> iq_round_trip_raw(tessarin_proto::transport::XmppSender sender,
                                      rt::Addr<XmppActor> actor, std::string id,
                                      xmpp::Element stanza) {
  // Registered before the stanza is sent, so that a fast answer already finds its waiter. It also
  // has to read the stanza before the send moves it away.
  rt::oneshot::Receiver<IqOutcome> answer = register_iq_waiter(actor, id, stanza);
  base::log::debug(kLogTarget, "iq_round_trip: registered waiter id={}", id);
  if (auto sent = sender.send_stanza(std::move(stanza)); !sent) {
    // Nothing was sent, so no answer will come and the waiter would otherwise stay behind.
    actor.do_send(messages::RemoveIqWaiter{id});
    base::log::debug(kLogTarget, "iq_round_trip: send failed id={}: {}", id,
                     sent.error().to_string());
    co_return std::unexpected(IqError::failed("send iq failed: " + sent.error().to_string()));
  }
  base::log::debug(kLogTarget, "iq_round_trip: stanza sent id={}, awaiting result", id);
  // The result has three layers: none after the time limit, an empty inner value when the waiter
  // was dropped, and otherwise the IQ outcome, itself a payload or an error.
  auto waiting = rt::timeout(answer.receive(), kIqRoundTripLimit);
  auto outcome = co_await std::move(waiting);
  // Removed whatever the outcome, so a timed-out id does not stay registered.
  actor.do_send(messages::RemoveIqWaiter{id});
  if (!outcome) {
    base::log::debug(kLogTarget, "iq_round_trip: TIMED OUT id={}", id);
    co_return std::unexpected(IqError::timed_out());
  }
  if (!*outcome) {
    base::log::debug(kLogTarget, "iq_round_trip: waiter dropped id={}", id);
    co_return std::unexpected(IqError::failed(std::string(kIqWaiterDropped)));
  }
  IqOutcome result = std::move(**outcome);
  if (result) {
    base::log::debug(kLogTarget, "iq_round_trip: resolved OK id={}", id);
  } else {
    base::log::debug(kLogTarget, "iq_round_trip: resolved ERROR id={}: {}", id,
                     result.error().to_string());
  }
  co_return result;
}

rt::Task<base::Result<std::optional<xmpp::Element>>> iq_round_trip(
    rt::Addr<XmppActor> actor, tessarin_proto::transport::XmppSender sender, std::string id,
    xmpp::Element stanza) {
  auto round_trip =
      iq_round_trip_raw(std::move(sender), std::move(actor), std::move(id), std::move(stanza));
  IqOutcome outcome = co_await std::move(round_trip);
  if (!outcome) co_return outcome.error().to_error();
  co_return std::move(*outcome);
}

rt::Task<bool> mam_session_still_current(rt::Addr<XmppActor> actor, std::uint64_t epoch) {
  auto asking = actor.send(messages::MamSessionStillCurrent{epoch});
  auto current = co_await std::move(asking);
  // When the actor cannot be asked, the session counts as no longer current, so the caller stops
  // instead of working on an old one.
  co_return current.value_or(false);
}

// Reconnects the saved account unless the user logged out on purpose.
rt::Task<void> suspend_reconnect_now(rt::Addr<XmppActor> actor, bool force_fresh) {
  std::optional<std::string> account;
  auto opening = tessarin_data::db::open();
  if (auto pool = co_await std::move(opening)) {
    auto reading_logout = tessarin_data::db::app_state::is_explicit_logout(*pool);
    auto logged_out = co_await std::move(reading_logout);
    // A flag that cannot be read counts like a logout: the account stays empty and no connection
    // is made.
    if (logged_out && !*logged_out) {
      auto reading_account = tessarin_data::db::app_state::active_account(*pool);
      auto active = co_await std::move(reading_account);
      if (active && *active) account = std::move(**active);
    }
  }
  if (!account) {
    base::log::warn(kLogTarget, "suspend resume: no saved profile to reconnect");
    co_return;
  }
  auto connecting =
      actor.send(messages::ConnectAccount{.jid = std::move(*account), .force_fresh = force_fresh});
  auto replied = co_await std::move(connecting);
  if (!replied) {
    base::log::warn(kLogTarget, "suspend resume reconnect mailbox error: {}",
                    replied.error().to_string());
  }
}

}  // namespace tessarin_session::actor::ops
