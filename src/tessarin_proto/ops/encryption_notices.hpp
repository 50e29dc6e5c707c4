#pragma once

// Notices about encryption placed into chats: mode changes, automatic choices (live only),
// devices left out of a send, undecryptable messages and messages from new or rejected
// devices. All of them are suppressed while feedback messages are switched off; the keyed ids
// make a repeated event store no second notice.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/feedback.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::ops::encryption {

using tessarin_core::enums::ChatEncryptionMode;

// "Unencrypted", "Modern (OMEMO 2)", "Compatible (OMEMO Legacy)", translated.
std::string encryption_mode_label(ChatEncryptionMode mode);
std::string encryption_change_text(ChatEncryptionMode mode);
std::string negotiated_encryption_text(ChatEncryptionMode chosen, ChatEncryptionMode preferred,
                                       std::string_view chat);
// The sentence of an automatic choice, then the reason when there is one.
std::string autodetect_feedback_text(ChatEncryptionMode mode, std::string_view reason);

std::string omission_unusable_bundle_text(std::string_view devices);
std::string omission_single_device_text(std::string_view devices);
std::string omission_multi_member_text(std::string_view jids, std::string_view devices);
std::string omission_multi_device_text(std::size_t count, std::string_view devices);
// The notice about devices left out of a send; none for an empty list or a chat that is no JID.
std::optional<tessarin_core::models::ClientFeedback> omitted_feedback(
    bool is_group, std::string_view chat,
    std::span<const tessarin_crypto::omemo::manager::OmittedDevice> omitted);

std::string decryption_failure_text(std::string_view who, std::string_view reason);
std::string decrypt_failure_reason(const base::Error& error);
// The nickname of an occupant's full JID: the text after the first "/".
std::string occupant_nick(std::string_view occupant);

// What the decryption said about the sending device.
struct SenderTrustFacts {
  enum class State { Known, NewDevice, RejectedDevice };
  State state = State::Known;
  std::string device_text;
  std::string sender_jid;
  std::uint32_t device_id = 0;
};
// The notice for a message from a new or rejected device; none for other states or a chat
// that is no JID. Callers check show_feedback_messages first.
std::optional<tessarin_core::models::ClientFeedback> omemo_sender_trust_feedback(
    std::string_view chat, const SenderTrustFacts& facts);

rt::Task<void> publish_encryption_feedback(tessarin_data::db::Pool pool, std::string account,
                                           rt::Addr<events::EventBus> events, std::string chat,
                                           std::string text);
// Published live as MessageReceived, not stored.
void publish_encryption_autodetect_feedback(const rt::Addr<events::EventBus>& events,
                                            std::string_view chat, ChatEncryptionMode mode,
                                            std::string_view reason);
rt::Task<void> publish_omemo_omitted_feedback(
    tessarin_data::db::Pool pool, std::string account, rt::Addr<events::EventBus> events,
    bool is_group, std::string chat,
    std::vector<tessarin_crypto::omemo::manager::OmittedDevice> omitted);
rt::Task<void> publish_omemo_undecryptable_feedback(tessarin_data::db::Pool pool,
                                                    std::string account,
                                                    rt::Addr<events::EventBus> events,
                                                    std::string chat, xmpp::Element message,
                                                    std::optional<std::string> occupant,
                                                    std::string reason);

}  // namespace tessarin_proto::ops::encryption
