#pragma once

// Sealing outgoing stanzas by their chat's stored mode: OMEMO 2 moves every protected child
// into its envelope beside the bodies; legacy OMEMO seals one body and first drops what it
// cannot protect. A sealed message keeps its public children and gets the encrypted element,
// a store hint (unless it has a no-store hint), a fallback body with its fallback marker and
// the explicit-encryption marker. Also the sealing of a personal-eventing payload into the
// targeted-encryption envelope, and the send pipeline's OMEMO side over a manager.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0477_pubsub_targeted_encryption.hpp"

namespace tessarin_proto::ops::encryption {

using tessarin_crypto::omemo::manager::OmemoManager;
using Omitted = std::vector<tessarin_crypto::omemo::manager::OmittedDevice>;

inline constexpr std::string_view kEncryptedFallbackBody =
    "This message is encrypted with OMEMO but could not be decrypted";
inline constexpr std::string_view kNotConnected = "not connected; cannot encrypt";

// What sealing reads of the outgoing message record.
struct SealRecord {
  std::string chat_id;
  bool is_group = false;
  // The language of the text; empty for none.
  std::string preferred_lang;
  // The body text or caption of the record.
  std::string text;

  static SealRecord of(const send::SendMessageCommand& command);
};

// Seals a message stanza in place for its chat's mode and returns the devices left out. A
// stanza that is not a message or has no text, and a chat sent in the clear, stay unchanged.
// Without a manager (not connected) an encrypted chat fails with "not connected; cannot
// encrypt". On an encryption error the stanza may have lost payloads; it must not be sent.
rt::Task<base::Result<Omitted>> maybe_encrypt_stanza(std::string account, OmemoManager* manager,
                                                     xmpp::Element& stanza, SealRecord record);

// The database, policy and encryption work of maybe_encrypt_stanza for a message whose text
// is `text` (also for a message carrying no body of its own, such as a legacy media message).
rt::Task<base::Result<Omitted>> encrypt_stanza_body(std::string account, OmemoManager* manager,
                                                    xmpp::Element& stanza, SealRecord record,
                                                    std::string text);

enum class TransientSealOutcome {
  // Nothing had to be sealed (not a message, or a chat sent in the clear).
  Unchanged,
  // The protected payloads now travel inside one OMEMO 2 <encrypted> element.
  Sealed,
  // The chat uses legacy OMEMO, which seals bodies only; the stanza is as it was.
  LegacyOnly,
};

// Seals the payloads of a message without a chat body (chat states, markers, reactions,
// receipts, live locations) for the chat's mode. The stanza changes only when the outcome is
// Sealed. Without a manager (not connected) an OMEMO 2 chat fails with "not connected; cannot
// encrypt"; after a failed encryption the protected payloads are gone and it must not be sent.
rt::Task<base::Result<TransientSealOutcome>> encrypt_transient_payloads(std::string chat,
                                                                        std::string account,
                                                                        OmemoManager* manager,
                                                                        xmpp::Element& stanza,
                                                                        bool is_group);

// A fastened translation follow-up sealed with OMEMO 2 for the chat's recipients: bodies
// removed, the encrypted element, the fasten shell for `target_id` and the store hint.
rt::Task<base::Result<Omitted>> encrypt_fastened_translation(std::string account,
                                                             OmemoManager* manager,
                                                             xmpp::Element& stanza,
                                                             SealRecord record,
                                                             std::string target_id);

// The personal-eventing payload sealed with OMEMO 2 for the recipients, in the envelope
// <encrypted xmlns="urn:xmpp:pte:0" by="own bare JID" type="urn:xmpp:omemo:2">.
rt::Task<base::Result<xmpp::Element>> seal_pubsub_payload(std::string account,
                                                          OmemoManager* manager,
                                                          std::vector<std::string> recipients,
                                                          xmpp::Element payload);

// Opens an item that `publisher` sealed with seal_pubsub_payload: its payload elements. None
// (logged) for a scheme other than OMEMO 2 or an envelope whose `by` names someone else; an
// error without a manager (not connected), or when the decryption fails (not one of the
// readers, or a content envelope that names someone else). None when another path took it.
rt::Task<base::Result<std::optional<std::vector<xmpp::Element>>>> unseal_pubsub_payload(
    xmpp::xep::pte::PteEncrypted envelope, std::string publisher, OmemoManager* manager);

// The (language, text) pairs that are encrypted: every body, the preferred language first,
// when the record names one and the message has two or more; else ("", text).
std::vector<std::pair<std::string, std::string>> ordered_bodies(const xmpp::Element& stanza,
                                                                const SealRecord& record,
                                                                std::string text);
// A device label of a client that shows the last body of a message.
bool shows_last_body(std::optional<std::string_view> label);
rt::Task<bool> any_device_shows_last_body(tessarin_data::db::Pool pool, std::string account,
                                          std::vector<std::string> recipients);

void drop_link_metadata_payload(xmpp::Element& stanza);
void drop_geoloc_payloads(xmpp::Element& stanza);
void drop_langtrans_payloads(xmpp::Element& stanza);
// Every readable fallback marker keeps only its first range, without language.
void drop_fallback_langs(xmpp::Element& stanza);
std::vector<xmpp::Element> take_sce_protected_payloads(xmpp::Element& stanza);
void apply_encrypted_payloads(xmpp::Element& stanza, xmpp::Element encrypted);
void add_encryption_fallback(xmpp::Element& stanza, bool omemo2);

// The send pipeline's OMEMO side for one connected account.
class ManagerOmemoContext final : public send::OmemoContext {
 public:
  ManagerOmemoContext(OmemoManager& manager, rt::Addr<events::EventBus> events)
      : manager_(&manager), events_(std::move(events)) {}

  rt::Task<base::Result<send::SealedStanza>> maybe_encrypt_stanza(
      xmpp::Element stanza, const send::SendMessageCommand& command) override;
  rt::Task<base::Result<send::SealedStanza>> encrypt_fastened_translation(
      xmpp::Element stanza, const send::SendMessageCommand& follow_up,
      std::string target_id) override;
  bool no_eligible_devices(const base::Error& error) const override;
  rt::Task<void> publish_omitted_feedback(const send::SendMessageCommand& command,
                                          std::vector<send::OmittedDevice> omitted) override;
  rt::Task<base::Result<void>> persist_client_feedback(
      tessarin_core::models::ClientFeedback notice) override;
  rt::Task<base::Result<std::size_t>> known_devices(tessarin_core::models::ChatId chat) override;

 private:
  OmemoManager* manager_;
  rt::Addr<events::EventBus> events_;
};

}  // namespace tessarin_proto::ops::encryption
