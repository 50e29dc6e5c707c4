/*
 * Builds the texts and ids of encryption notices and puts the notices into chats. The small text
 * functions feed the two builders, omitted_feedback and omemo_sender_trust_feedback, and the
 * coroutines at the end. Each publisher checks the feedback switch first, then turns the chat
 * string into a ChatId and stops silently when that fails. Stored notices go through
 * persist_logged, so a storage failure ends in the log and never reaches the sender or receiver of
 * the message. The automatic choice alone skips storage and goes straight to the event bus.
 */
#include "tessarin_proto/ops/encryption_notices.hpp"

#include <set>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/i18n.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/feedback.hpp"
#include "tessarin_proto/ops/encryption.hpp"

namespace tessarin_proto::ops::encryption {

namespace {

namespace models = tessarin_core::models;
using tessarin_core::enums::ClientFeedbackActionTarget;
using tessarin_core::enums::ClientFeedbackKind;
using tessarin_core::enums::ClientFeedbackSeverity;
using tessarin_core::i18n::gettext_fmt;
using tessarin_crypto::omemo::manager::OmissionReason;
using tessarin_crypto::omemo::manager::OmittedDevice;

// Maps a failed parse to an empty optional, so callers can drop the notice without handling an
// error.
std::optional<models::ChatId> notice_chat_id(std::string_view chat) {
  auto id = models::ChatId::from_str(chat);
  if (!id) return std::nullopt;
  return *id;
}

// Stores a notice, logging a failure under `what`.
rt::Task<void> persist_logged(tessarin_data::db::Pool pool, std::string account,
                              rt::Addr<events::EventBus> events, models::ClientFeedback notice,
                              std::string_view what) {
  // The view in `what` is read only after the wait below, so it must outlive the task; the callers
  // here pass string literals. Pool, account, bus address and notice are moved into the call and
  // are not usable afterwards.
  auto storing = feedback::persist_client_feedback(std::move(pool), std::move(account),
                                                   std::move(notice), std::move(events));
  auto stored = co_await std::move(storing);
  if (!stored) base::log::warn(kLogTarget, "{}{}", what, stored.error().to_string());
}

}  // namespace

std::string encryption_mode_label(ChatEncryptionMode mode) {
  // There is no default case: Plaintext leaves the switch and shares the final return. A new
  // enumerator without its own case would therefore be labelled as unencrypted too.
  switch (mode) {
    case ChatEncryptionMode::Omemo2:
      return gettext_fmt("Modern (OMEMO 2)");
    case ChatEncryptionMode::OmemoLegacy:
      return gettext_fmt("Compatible (OMEMO Legacy)");
    case ChatEncryptionMode::Plaintext:
      break;
  }
  return gettext_fmt("Unencrypted");
}

std::string encryption_change_text(ChatEncryptionMode mode) {
  // The label is itself translated before it is inserted, so the sentence and the mode name can be
  // translated separately.
  return gettext_fmt("Encryption is now set to %1.", {encryption_mode_label(mode)});
}

// Names the preferred mode only when it was not the one chosen. With chosen OmemoLegacy and
// preferred Omemo2, %1 is "Compatible (OMEMO Legacy)", %2 the chat and %3 "Modern (OMEMO 2)"; with
// equal modes the shorter sentence is enough.
std::string negotiated_encryption_text(ChatEncryptionMode chosen, ChatEncryptionMode preferred,
                                       std::string_view chat) {
  if (chosen == preferred) {
    return gettext_fmt("Encryption was set automatically to %1.", {encryption_mode_label(chosen)});
  }
  return gettext_fmt(
      "Encryption for this chat was set to %1 to work with %2. Your preferred setting is %3.",
      {encryption_mode_label(chosen), std::string(chat), encryption_mode_label(preferred)});
}

std::string autodetect_feedback_text(ChatEncryptionMode mode, std::string_view reason) {
  std::string text = mode == ChatEncryptionMode::Omemo2
                         ? "Encryption was set automatically to Modern (OMEMO 2)."
                     : mode == ChatEncryptionMode::OmemoLegacy
                         ? "Encryption was set automatically to Compatible (OMEMO Legacy)."
                         : "Encryption remains off.";
  // The reason is added as a sentence of its own: Plaintext with "No keys found." gives
  // "Encryption remains off. No keys found."
  if (!reason.empty()) text += " " + std::string(reason);
  return text;
}

std::string omission_unusable_bundle_text(std::string_view devices) {
  return gettext_fmt(
      "Could not encrypt to %1: that device has not published usable encryption keys. It will "
      "not show your messages until its client publishes them again.",
      {std::string(devices)});
}

std::string omission_single_device_text(std::string_view devices) {
  return gettext_fmt(
      "Could not encrypt to one of their devices (%1); it will not show your messages.",
      {std::string(devices)});
}

std::string omission_multi_member_text(std::string_view jids, std::string_view devices) {
  return gettext_fmt(
      "Could not encrypt to devices for %1 (%2); those members will not show your messages.",
      {std::string(jids), std::string(devices)});
}

// Chosen by omitted_feedback when several devices of one JID were left out and not all for an
// unusable bundle, so from there the count is at least 2.
std::string omission_multi_device_text(std::size_t count, std::string_view devices) {
  return gettext_fmt(
      "Could not encrypt to %1 of their devices (%2); they will not show your messages.",
      {std::to_string(count), std::string(devices)});
}

// Walks the list once to build the visible device list and the notice id side by side, then picks
// the text. For chat c with devices 1 of a and 2 of b, the text shows "a/1, b/2" and the id is
// "omemo-omitted:c:a:1,b:2". The id follows the order of the list, so the same devices in the same
// order give the same key.
std::optional<models::ClientFeedback> omitted_feedback(bool is_group, std::string_view chat,
                                                       std::span<const OmittedDevice> omitted) {
  if (omitted.empty()) return std::nullopt;
  std::string devices;
  std::string id = "omemo-omitted:" + std::string(chat) + ":";
  std::set<std::string> jids;
  bool all_bundles = true;
  for (const auto& device : omitted) {
    // Comparing addresses finds the first element without a counter. It works because the loop
    // variable is a reference into the span; a copy would never match.
    if (&device != &omitted.front()) {
      devices += ", ";
      id += ",";
    }
    devices += device.jid + "/" + std::to_string(device.device);
    id += device.jid + ":" + std::to_string(device.device);
    // The set keeps each JID once, in sorted order, so two devices of one member count as one name
    // below.
    jids.insert(device.jid);
    all_bundles =
        all_bundles && std::holds_alternative<OmissionReason::Bundle>(device.reason.value);
  }
  std::string text;
  // The bundle case is tested before the counts, because its text fits one device or many. A
  // single reason of another kind in the list turns it off and the number of devices and JIDs
  // decides instead.
  if (all_bundles) {
    text = omission_unusable_bundle_text(devices);
  } else if (omitted.size() == 1) {
    text = omission_single_device_text(devices);
  } else if (jids.size() > 1) {
    std::string names;
    for (const auto& jid : jids) names += (names.empty() ? "" : ", ") + jid;
    text = omission_multi_member_text(names, devices);
  } else {
    // Reached with at least two devices that all belong to one JID: three omitted devices of one
    // contact, one of them for another reason than its bundle, give "3 of their devices".
    text = omission_multi_device_text(omitted.size(), devices);
  }
  auto chat_id = notice_chat_id(chat);
  if (!chat_id) return std::nullopt;
  using Kind = ClientFeedbackActionTarget::Kind;
  return models::ClientFeedbackBuilder{.feedback = {.chat_id = *chat_id,
                                                    .id = std::move(id),
                                                    .body = std::move(text),
                                                    .kind = ClientFeedbackKind::EncryptionOmission,
                                                    .severity = ClientFeedbackSeverity::Warning}}
      .with_action_target(
          {.kind = is_group ? Kind::Group : Kind::DirectContact, .jid = std::string(chat)})
      .build();
}

std::string decryption_failure_text(std::string_view who, std::string_view reason) {
  return gettext_fmt("Could not decrypt a message from %1: %2",
                     {std::string(who), std::string(reason)});
}

// An unusable bundle is recognised by the error's type, not its text, and gets a translated
// sentence; other errors show their own text.
std::string decrypt_failure_reason(const base::Error& error) {
  if (error.find<tessarin_crypto::omemo::manager::UnusableBundle>()) {
    return gettext_fmt("their device has not published usable encryption keys");
  }
  return error.to_string();
}

// Only the first slash separates, since a nickname may contain more of them: "room/nick/2" gives
// "nick/2". Without a slash the result is empty.
std::string occupant_nick(std::string_view occupant) {
  const auto slash = occupant.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(occupant.substr(slash + 1));
}

std::optional<models::ClientFeedback> omemo_sender_trust_feedback(std::string_view chat,
                                                                  const SenderTrustFacts& facts) {
  using State = SenderTrustFacts::State;
  if (facts.state == State::Known) return std::nullopt;
  auto chat_id = notice_chat_id(chat);
  if (!chat_id) return std::nullopt;
  // Known has already returned, so whatever is not NewDevice here is RejectedDevice. A further
  // state would need its own branch, or it would be announced as rejected.
  const std::string text =
      facts.state == State::NewDevice
          ? gettext_fmt(
                "A message from %1 was encrypted by a new device (%2). Review their devices.",
                {facts.sender_jid, facts.device_text})
          : gettext_fmt(
                "A message from %1 was encrypted by a rejected device (%2). Review their devices.",
                {facts.sender_jid, facts.device_text});
  // The key joins chat, sender, device id and device text, so the same device gets a separate
  // notice in each chat where it appears. The action target is the sender and not the chat,
  // because in a group it is the sender's devices that need looking at.
  return models::ClientFeedbackBuilder{
      .feedback = {.chat_id = *chat_id,
                   .id = "omemo-sender-trust:" + std::string(chat) + ":" + facts.sender_jid + ":" +
                         std::to_string(facts.device_id) + ":" + facts.device_text,
                   .body = text,
                   .kind = ClientFeedbackKind::SenderTrust,
                   .severity = ClientFeedbackSeverity::Warning}}
      .with_action_target(
          {.kind = ClientFeedbackActionTarget::Kind::DirectContact, .jid = facts.sender_jid})
      .build();
}

rt::Task<void> publish_encryption_feedback(tessarin_data::db::Pool pool, std::string account,
                                           rt::Addr<events::EventBus> events, std::string chat,
                                           std::string text) {
  if (!feedback::show_feedback_messages()) co_return;
  auto chat_id = notice_chat_id(chat);
  if (!chat_id) co_return;
  // Unlike the keyed notices, this one takes a fresh id each time, so switching to a mode, away
  // and back leaves three notices rather than one.
  auto notice =
      models::ClientFeedbackBuilder{
          .feedback = {.chat_id = *chat_id,
                       .id = tessarin_core::time::unique_id("enc-change-fb"),
                       .body = std::move(text),
                       .kind = ClientFeedbackKind::EncryptionChange,
                       .severity = ClientFeedbackSeverity::Info}}
          .build();
  auto persisting =
      persist_logged(std::move(pool), std::move(account), std::move(events), std::move(notice),
                     "encryption change feedback persistence failed: ");
  co_await std::move(persisting);
}

void publish_encryption_autodetect_feedback(const rt::Addr<events::EventBus>& events,
                                            std::string_view chat, ChatEncryptionMode mode,
                                            std::string_view reason) {
  if (!feedback::show_feedback_messages()) return;
  auto chat_id = notice_chat_id(chat);
  if (!chat_id) return;
  // The clock is read once, so the numeric timestamp and the displayed hour and minute describe
  // the same moment.
  const std::int64_t now = tessarin_core::time::now_unix();
  models::XmppMessage live{.id = tessarin_core::time::unique_id("enc-autodetect-fb"),
                           .chat_id = *chat_id};
  // The chat's own JID stands as the sender, as there is no real message behind this entry.
  live.sender_id = models::parse_jid<models::MessageSender>(chat);
  live.text = autodetect_feedback_text(mode, reason);
  live.timestamp_unix = now;
  live.timestamp = tessarin_core::format::local_hm(now);
  events.do_send(events::PublishEvent::from(events::MessageReceived{std::move(live)}));
}

rt::Task<void> publish_omemo_omitted_feedback(tessarin_data::db::Pool pool, std::string account,
                                              rt::Addr<events::EventBus> events, bool is_group,
                                              std::string chat,
                                              std::vector<OmittedDevice> omitted) {
  // With feedback switched off this returns before the loop, so the log lines below are skipped
  // along with the notice.
  if (!feedback::show_feedback_messages() || omitted.empty()) co_return;
  // Each device is logged with its own reason before the notice is built. The notice merges the
  // reasons into one sentence, so the log is where the single ones can be found, even when the
  // chat is no JID.
  for (const auto& device : omitted) {
    base::log::warn(kLogTarget, "OMEMO send to {}: omitted {}/{} ({})", chat, device.jid,
                    device.device, device.reason.to_string());
  }
  auto notice = omitted_feedback(is_group, chat, omitted);
  if (!notice) co_return;
  auto persisting =
      persist_logged(std::move(pool), std::move(account), std::move(events), std::move(*notice),
                     "OMEMO omission feedback persistence failed: ");
  co_await std::move(persisting);
}

rt::Task<void> publish_omemo_undecryptable_feedback(tessarin_data::db::Pool pool,
                                                    std::string account,
                                                    rt::Addr<events::EventBus> events,
                                                    std::string chat, xmpp::Element message,
                                                    std::optional<std::string> occupant,
                                                    std::string reason) {
  if (!feedback::show_feedback_messages()) co_return;
  // In a room the chat JID would name the room, so the occupant's nickname is shown; without an
  // occupant the chat is the sender.
  const std::string who = occupant ? occupant_nick(*occupant) : chat;
  const auto message_id = message.attr("id");
  auto chat_id = notice_chat_id(chat);
  if (!chat_id) co_return;
  // A stanza delivered twice with the same id attribute gives the same key. Without that attribute
  // the chat is the key, so all failures without an id in one chat share a single notice.
  auto notice =
      models::ClientFeedbackBuilder{
          .feedback = {.chat_id = *chat_id,
                       .id = "omemo-decryption-failure:" +
                             (message_id ? std::string(*message_id) : chat),
                       .body = decryption_failure_text(who, reason),
                       .kind = ClientFeedbackKind::DecryptionFailure,
                       .severity = ClientFeedbackSeverity::Warning}}
          .build();
  auto persisting =
      persist_logged(std::move(pool), std::move(account), std::move(events), std::move(notice),
                     "OMEMO decryption feedback persistence failed: ");
  co_await std::move(persisting);
}

}  // namespace tessarin_proto::ops::encryption
