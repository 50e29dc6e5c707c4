/*
 * Turns client feedback notices into chat messages, stores them and announces new ones on the
 * event bus. For OMEMO trust notices it loads the pending batches from the signal store and, for
 * each, picks a chat, builds the text, stores the message and only then acknowledges the batch.
 * The message id is derived from the batch, so repeating the work after a failure meets the same
 * id. The switch for showing feedback is kept apart: storing a notice does not consult it.
 */
#include "tessarin_proto/feedback.hpp"

#include <atomic>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_proto::feedback {

namespace {

namespace models = tessarin_core::models;
namespace store = tessarin_crypto::omemo::store;
using tessarin_core::enums::ClientFeedbackActionTarget;
using tessarin_core::enums::ClientFeedbackKind;
using tessarin_core::enums::ClientFeedbackSeverity;
using tessarin_core::enums::OmemoTrustMode;

// Process-wide and on by default. Relaxed access is enough because no other data is published
// through the flag.
std::atomic<bool> SHOW_FEEDBACK{true};

// The chat a contact's trust notices go to: its one-to-one chat when one is stored, else the
// first room (by JID) it is a stored member of, named in the text by its roster name.
rt::Task<store::TrustNoticeTarget> trust_notice_target(tessarin_data::db::Pool pool,
                                                       std::string account, std::string contact) {
  using Target = store::TrustNoticeTarget;
  if (contact == account) co_return Target{Target::Contact{contact}};
  auto loading = tessarin_data::db::chat::load_chat(pool, account, contact);
  auto chat = co_await std::move(loading);
  // A failed lookup, a missing chat and a group chat all fall through to the room search; none of
  // them is an error here.
  if (chat && *chat && !(*chat)->is_group) co_return Target{Target::Contact{contact}};
  auto finding = tessarin_data::db::muc::load_rooms_for_member(pool, account, contact);
  auto rooms = co_await std::move(finding);
  // Without a usable room the notice still goes to the contact's own JID, so a target is found in
  // every case.
  if (!rooms || rooms->empty()) co_return Target{Target::Contact{contact}};
  auto naming = tessarin_data::db::roster::display_name(pool, account, contact);
  auto name = co_await std::move(naming);
  // The result wraps an optional, hence the double dereference. A failed lookup or a missing name
  // falls back to the JID.
  std::string shown = name && *name ? **name : contact;
  co_return Target{Target::Group{rooms->front(), {std::move(shown)}}};
}

// The label of the batch's single new device, from the contact's device records.
rt::Task<std::optional<std::string>> notice_device_label(const store::SignalStore& store,
                                                         const store::PendingTrustNotice& batch) {
  // A label describes one device, so a batch of two or more identities gets none.
  if (batch.identities.size() != 1) co_return std::nullopt;
  auto listing = store.list_review_devices(batch.contact_jid);
  auto devices = co_await std::move(listing);
  // The label is an extra: failing to read the devices drops it but does not hold up the notice.
  if (!devices) co_return std::nullopt;
  for (const auto& device : *devices) {
    if (device.device_id != batch.identities.front().device_id) continue;
    co_return device.label ? device.label : device.label_raw;
  }
  co_return std::nullopt;
}

// Stores one batch as a message and acknowledges it last. Any earlier failure returns with the
// batch unacknowledged. The store and the batch are held by reference, so both must outlive the
// task.
rt::Task<base::Result<void>> persist_trust_notice(const store::SignalStore& store,
                                                  tessarin_data::db::Pool pool,
                                                  const store::PendingTrustNotice& batch,
                                                  std::optional<rt::Addr<events::EventBus>> bus) {
  auto choosing = trust_notice_target(pool, store.account(), batch.contact_jid);
  const store::TrustNoticeTarget target = co_await std::move(choosing);
  auto labelling = notice_device_label(store, batch);
  const std::optional<std::string> label = co_await std::move(labelling);
  const auto content = batch.content(target, label);
  // Built only from the batch, so the same batch gives the same id on each attempt: number 7 with
  // ns "x" becomes "omemo-trust-notice:x:7".
  const std::string id = "omemo-trust-notice:" + batch.ns + ":" + std::to_string(batch.id);

  // Points into target, which has to stay alive and unchanged while group is used.
  const auto* group = std::get_if<store::TrustNoticeTarget::Group>(&target.target);
  const std::string chat_jid =
      group ? group->room_jid : std::get<store::TrustNoticeTarget::Contact>(target.target).jid;
  auto chat = models::ChatId::from_str(chat_jid);
  if (!chat || !chat->bare()) co_return base::fail("invalid chat JID '" + chat_jid + "'");

  const bool strict = batch.effective_mode == OmemoTrustMode::Strict;
  using Kind = ClientFeedbackActionTarget::Kind;
  // The action follows both the chat and the trust mode: a strict batch shown in a room gives
  // Group, a non-strict one in a direct chat gives DirectContactDevices.
  const Kind kind = group ? (strict ? Kind::Group : Kind::GroupDevices)
                          : (strict ? Kind::DirectContact : Kind::DirectContactDevices);
  auto notice =
      models::ClientFeedbackBuilder{.feedback = {.chat_id = *chat,
                                                 .id = id,
                                                 .body = content.text,
                                                 .kind = ClientFeedbackKind::DeviceReview,
                                                 .severity = strict
                                                                 ? ClientFeedbackSeverity::Warning
                                                                 : ClientFeedbackSeverity::Quiet}}
          .with_action_target({.kind = kind, .jid = chat_jid})
          .build();
  auto storing = persist_client_feedback(pool, store.account(), std::move(notice), bus);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::move(stored.error());
  // No new row is acceptable only if the message is already there, as after an earlier attempt
  // whose acknowledgement failed. The check goes by account and id, not by chat, and so holds even
  // if the target chat has changed since.
  if (!*stored) {
    auto checking = tessarin_data::db::message::message_exists(pool, store.account(), id);
    auto exists = co_await std::move(checking);
    if (!exists) co_return std::move(exists.error());
    if (!*exists) co_return base::fail("notice " + id + " was neither stored nor found");
  }
  auto acknowledging = store.acknowledge_trust_notice(batch.id);
  co_return co_await std::move(acknowledging);
}

}  // namespace

bool show_feedback_messages() {
  return SHOW_FEEDBACK.load(std::memory_order_relaxed);
}

void set_show_feedback_messages(bool show) {
  SHOW_FEEDBACK.store(show, std::memory_order_relaxed);
}

// Leaves the sender unset; persist_client_feedback fills it in, as only it knows the account.
models::XmppMessage feedback_message(const models::ClientFeedback& n) {
  models::XmppMessage m{.id = n.id, .chat_id = n.chat_id};
  m.text = n.body;
  m.timestamp_unix = n.timestamp;
  m.timestamp = tessarin_core::format::local_hm(n.timestamp);
  m.is_client_feedback = true;
  m.feedback_kind = n.kind;
  m.feedback_severity = n.severity;
  m.feedback_action_target = n.action_target;
  return m;
}

// Gives true when a new row was inserted, false when the insert added none, and an error when it
// failed.
rt::Task<base::Result<bool>> persist_client_feedback(
    tessarin_data::db::Pool pool, std::string account, models::ClientFeedback notice,
    std::optional<rt::Addr<events::EventBus>> events) {
  models::XmppMessage message = feedback_message(notice);
  // The notice is the account's own: it is shown as sent by it.
  if (!account.empty()) {
    // An account that does not parse as a sender leaves sender_id at its default, and the notice
    // is stored all the same.
    if (auto own = models::MessageSender::from_str(account)) message.sender_id = std::move(*own);
  }
  auto inserting = tessarin_data::db::message::insert_message(pool, account, message);
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return std::move(inserted.error());
  // Only a new row is announced, so a repeated notice does not appear twice. The insert has
  // finished by now, which makes it fine to move the message into the event.
  if (*inserted && events) {
    events->do_send(events::PublishEvent::from(events::MessageReceived{std::move(message)}));
  }
  co_return *inserted;
}

// Fails only when the batches cannot be loaded. The account comes from the store; named_jid serves
// the log lines alone. The store must outlive the task.
rt::Task<base::Result<void>> persist_pending_trust_notices(
    const store::SignalStore& store, std::string named_jid, tessarin_data::db::Pool pool,
    std::optional<rt::Addr<events::EventBus>> events) {
  auto loading = store.pending_trust_notices();
  auto batches = co_await std::move(loading);
  if (!batches) {
    base::log::warn(kLogTarget, "OMEMO trust notices load failed for {}: {}", named_jid,
                    batches.error().to_string());
    co_return std::move(batches.error());
  }
  // Batches are handled one after another, each awaited before the next begins.
  for (const auto& batch : *batches) {
    auto persisting = persist_trust_notice(store, pool, batch, events);
    auto done = co_await std::move(persisting);
    // A failing batch is logged and skipped, so it does not keep later ones from being stored, and
    // the caller still gets success.
    if (!done) {
      base::log::warn(kLogTarget, "OMEMO trust notice persistence failed for {}: {}", named_jid,
                      done.error().to_string());
    }
  }
  co_return base::ok();
}

}  // namespace tessarin_proto::feedback
