// Displayed markers: the chat's read boundary moves locally, the peer or room gets a displayed
// marker (XEP-0333) unless the message is the user's own, and the user's other devices get the
// read position (XEP-0490). Offline only the local step runs; nothing is kept for later.

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/engine/markers_chat.hpp"
#include "tessarin_proto/engine/markers_mds.hpp"
#include "tessarin_session/actor/handlers/chat_actions.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/persist.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

namespace events = tessarin_proto::events;
namespace markers = tessarin_proto::engine::markers;

constexpr std::string_view kMarkerLogTarget = "tessarin_session::actor::handlers";

// Holds copies of what the work needs from the actor, taken in ChatActions::handle before the
// first co_await, so that no actor field is read while the work is suspended. An empty `sender`,
// `transport` or `self_addr` skips the network step that needs it.
struct MarkerWork {
  messages::MarkDisplayed request;
  std::optional<tessarin_proto::transport::XmppSender> sender;
  std::optional<omemo::ActorOmemoTransport> transport;
  std::optional<rt::Addr<XmppActor>> self_addr;
  rt::Addr<events::EventBus> bus;
  rt::Semaphore publish_permits;
};

// Precondition: `work.sender` and `work.transport` are set, since both are dereferenced unchecked;
// mark_displayed tests them first. `work` is borrowed, so the caller must await this task while
// its own copy lives. Failures are logged and dropped, so they don't change the response.
rt::Task<void> send_displayed_marker(MarkerWork& work, bool is_group, std::string target) {
  auto marker = markers::build_displayed_marker(work.request.chat.str(), is_group, target);
  if (!marker) co_return;
  auto sealing = work.transport->seal_chat(std::move(*marker));
  auto sealed = co_await std::move(sealing);
  if (!sealed) {
    base::log::warn(kMarkerLogTarget, "MarkDisplayed: encrypt marker failed: {}",
                    sealed.error().to_string());
    co_return;
  }
  if (auto sent = work.sender->send_stanza(std::move(*sealed)); !sent) {
    base::log::warn(kMarkerLogTarget, "MarkDisplayed: send marker failed: {}",
                    sent.error().to_string());
  }
}

// Precondition: `work.sender` and `work.self_addr` are set, as mark_displayed checks. A failed
// publish is logged and goes no further.
rt::Task<void> publish_read_position(MarkerWork& work, bool is_group, std::string stanza_id) {
  const std::string chat = work.request.chat.str();
  // The stanza id was assigned by the room in a group and by the user's own account in a
  // one-to-one chat, and the publish has to name that assigner along with the id.
  const std::string by = is_group ? chat : work.request.account;
  auto publish =
      markers::build_mds_publish(tessarin_core::time::unique_id("mds"), chat, stanza_id, by);
  if (!publish) co_return;
  base::log::debug(kMarkerLogTarget, "MarkDisplayed: publish MDS chat={} stanza_id={} by={}", chat,
                   stanza_id, by);
  // The permit is a local that lives until the function returns, so it covers the whole IQ round
  // trip and bounds how many publishes are under way at once.
  auto acquiring = work.publish_permits.acquire();
  rt::Semaphore::Permit permit = co_await std::move(acquiring);
  // The id is copied into its own string before `publish` is moved into the round trip, because it
  // could not be read from the element afterwards.
  std::string id(publish->attr("id").value_or(""));
  auto round_trip =
      ops::iq_round_trip(*work.self_addr, *work.sender, std::move(id), std::move(*publish));
  auto published = co_await std::move(round_trip);
  if (!published) {
    base::log::warn(kMarkerLogTarget, "MarkDisplayed: MDS publish failed: {}",
                    published.error().to_string());
  }
}

// Takes `work` by value so that it lives in this coroutine's frame while the two helpers borrow
// it. Failure is returned for a database that does not open, a lookup that errors and a message
// that is not found; after that the answer is ok, whatever the marker and the publish come to.
rt::Task<SimpleResponse> mark_displayed(MarkerWork work) {
  const std::string chat = work.request.chat.str();
  const std::string& account = work.request.account;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return SimpleResponse::failure("db unavailable");
  auto loading =
      tessarin_data::db::message::load_message_by_id(*pool, account, chat, work.request.message_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    base::log::warn(kMarkerLogTarget, "MarkDisplayed: load_message_by_id failed: {}",
                    loaded.error().to_string());
    co_return SimpleResponse::failure("db error");
  }
  if (!*loaded) co_return SimpleResponse::failure("message not found");
  // Refers into `loaded`, which therefore has to stay untouched until the end of the function.
  const tessarin_core::models::XmppMessage& message = **loaded;
  // Client feedback is acknowledged before the local step too, so it moves no read boundary.
  if (message.is_client_feedback) co_return SimpleResponse::ok();

  auto reading_group = tessarin_data::db::chat::chat_is_group(*pool, account, chat);
  auto group = co_await std::move(reading_group);
  // A failed lookup of the chat kind counts as one-to-one for both targets below and for the
  // publish.
  const bool is_group = group.value_or(false);
  // With id "a1" and stanza_id "s9" the local target is "a1"; the marker names "s9" in a group and
  // "a1" otherwise. A group message without a stanza_id leaves the marker target empty: no marker
  // is sent, but the local boundary still moves to "a1".
  const std::string local_target = message.id.empty() ? message.stanza_id : message.id;
  const std::string marker_target = is_group ? message.stanza_id : local_target;
  base::log::info(kMarkerLogTarget,
                  "MarkDisplayed: chat={} is_group={} message_id={} stanza_id={} local_target={} "
                  "marker_target={}",
                  chat, is_group, message.id, message.stanza_id, local_target, marker_target);

  // Awaited before the network steps, so a slow or failing send cannot hold back the local read
  // boundary.
  if (!local_target.empty()) {
    persist::PersistCtx persist{*pool, work.bus, account};
    auto applying = persist.apply_displayed_boundary(chat, local_target, "MarkDisplayed");
    co_await std::move(applying);
  }
  if (!message.is_outgoing && !marker_target.empty() && work.sender && work.transport) {
    auto marking = send_displayed_marker(work, is_group, marker_target);
    co_await std::move(marking);
  }
  // Does not depend on the marker above: the user's own message also moves the read position on
  // the other devices, provided it has a stanza id to publish.
  if (!message.stanza_id.empty() && work.sender && work.self_addr) {
    auto publishing = publish_read_position(work, is_group, message.stanza_id);
    co_await std::move(publishing);
  }
  co_return SimpleResponse::ok();
}

}  // namespace

rt::Task<SimpleResponse> ChatActions::handle(messages::MarkDisplayed m, ActorContext&) {
  XmppActor& actor = self();
  MarkerWork work{
      .request = std::move(m),
      .sender = actor.conn.sender,
      .transport = omemo::omemo_transport(actor),
      .self_addr = actor.self_addr,
      .bus = actor.bus,
      .publish_permits = actor.publish_permits,
  };
  auto marking = mark_displayed(std::move(work));
  co_return co_await std::move(marking);
}

}  // namespace tessarin_session::actor::handlers
