#include "tessarin_session/actor/ops/encryption.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "tessarin_core/enums.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_proto/engine/fallback.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_session::actor::ops::encryption {
namespace {

constexpr std::string_view kSealHintsNs = "urn:xmpp:hints";
constexpr std::string_view kSealEmeNs = "urn:xmpp:eme:0";
constexpr std::string_view kSealTwoNs = "urn:xmpp:omemo:2";
constexpr std::string_view kSealLegacyNs = "eu.siacs.conversations.axolotl";

bool is_message_stanza(const xmpp::Element& stanza) {
  return xmpp::stanza_kind(stanza) == xmpp::StanzaKind::Message;
}

bool is_body(const xmpp::Element& element) {
  return element.is("body", xmpp::ns::kClient);
}

// Removes the message's children for which `drop` holds.
template <class F>
void drop_children(xmpp::Element& stanza, F drop) {
  std::erase_if(stanza.nodes(), [&](const xmpp::Node& node) {
    const xmpp::Element* element = node.element();
    return element && drop(*element);
  });
}

// The default-language body, else the one with the smallest language code; empty when none.
std::string sealed_text(const xmpp::Element& stanza) {
  std::optional<std::pair<std::string, std::string>> chosen;
  for (const xmpp::Element& body : stanza.children("body", xmpp::ns::kClient)) {
    std::string lang(body.attr("xml:lang").value_or(""));
    if (!chosen || lang < chosen->first) chosen.emplace(std::move(lang), body.text());
  }
  return chosen ? std::move(chosen->second) : std::string();
}

// What legacy OMEMO cannot protect and must not carry in the clear.
void drop_legacy_unprotectable(xmpp::Element& stanza) {
  drop_children(stanza, [](const xmpp::Element& e) {
    return e.is("Description", "http://www.w3.org/1999/02/22-rdf-syntax-ns#") ||
           e.is("geoloc", "http://jabber.org/protocol/geoloc") ||
           (e.is("fallback", "urn:xmpp:fallback:0") &&
            e.attr("for") ==
                std::optional<std::string_view>("http://jabber.org/protocol/geoloc")) ||
           e.is("x", "urn:xmpp:langtrans");
  });
}

}  // namespace

std::vector<xmpp::Element> take_sce_protected_payloads(xmpp::Element& stanza) {
  std::vector<xmpp::Element> taken;
  if (!is_message_stanza(stanza)) return taken;
  std::vector<xmpp::Node> kept;
  for (xmpp::Node& node : stanza.nodes()) {
    xmpp::Element* element = node.element();
    if (element && !is_body(*element) &&
        !tessarin_crypto::omemo::protocol::is_sce_public_stanza_payload(*element)) {
      taken.push_back(std::move(*element));
    } else {
      kept.push_back(std::move(node));
    }
  }
  stanza.nodes() = std::move(kept);
  return taken;
}

void apply_encrypted_payloads(xmpp::Element& stanza, xmpp::Element encrypted) {
  if (!is_message_stanza(stanza)) return;
  drop_children(stanza, is_body);
  stanza.append(std::move(encrypted));
  if (!stanza.has_child("no-store", kSealHintsNs)) {
    stanza.append(tessarin_crypto::omemo::protocol::build_store_hint());
  }
}

void add_encryption_fallback(xmpp::Element& stanza, bool omemo2) {
  if (!is_message_stanza(stanza)) return;
  const std::string_view version = omemo2 ? kSealTwoNs : kSealLegacyNs;
  drop_children(stanza, [](const xmpp::Element& e) { return is_body(e) && !e.attr("xml:lang"); });
  stanza.append(
      xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(kEncryptedFallbackBody));
  // The range counts characters; the fallback text is plain ASCII.
  const auto length = static_cast<std::uint32_t>(kEncryptedFallbackBody.size());
  stanza.append(
      tessarin_proto::engine::fallback::build_fallback(version, {}, 0, length).to_element());
  stanza.append(xmpp::Element("encryption", std::string(kSealEmeNs))
                    .set_attr("namespace", std::string(version))
                    .set_attr("name", "OMEMO"));
}

rt::Task<base::Result<SendNamespace>> omemo_send_namespace(tessarin_data::db::Pool pool,
                                                           std::string account, std::string chat,
                                                           bool is_group) {
  auto reading = tessarin_crypto::omemo::store::SignalStore::get_chat_mode(pool, account, chat);
  auto mode_word = co_await std::move(reading);
  if (!mode_word) co_return std::move(mode_word.error());
  const auto mode =
      tessarin_core::enums::from_protocol<tessarin_core::enums::ChatEncryptionMode>(*mode_word);
  if (mode == tessarin_core::enums::ChatEncryptionMode::Omemo2) co_return SendNamespace::Two;
  if (mode == tessarin_core::enums::ChatEncryptionMode::OmemoLegacy) {
    co_return SendNamespace::Legacy;
  }
  if (is_group) {
    std::string room_node;
    auto features_reading = tessarin_data::db::disco::cached_features(pool, chat, room_node);
    auto features = co_await std::move(features_reading);
    if (features && std::ranges::find(*features, "muc_membersonly") != features->end() &&
        std::ranges::find(*features, "muc_nonanonymous") != features->end()) {
      co_return base::fail("refusing to send plaintext to encrypted group " + chat);
    }
  }
  co_return SendNamespace::None;
}

rt::Task<base::Result<std::vector<std::string>>> omemo_recipients(tessarin_data::db::Pool pool,
                                                                  std::string account,
                                                                  std::string chat, bool is_group) {
  if (!is_group) co_return std::vector<std::string>{chat};
  auto loading = tessarin_data::db::muc::load_members(pool, account, chat);
  auto members = co_await std::move(loading);
  std::vector<std::string> recipients;
  if (members) {
    for (std::string& member : *members) {
      if (member.empty() || member == chat || member == account) continue;
      recipients.push_back(std::move(member));
    }
  }
  if (recipients.empty()) {
    co_return base::fail("no known OMEMO members to encrypt to for group " + chat);
  }
  co_return recipients;
}

rt::Task<base::Result<TransientSealOutcome>> encrypt_transient_payloads(
    std::string chat, std::string account, std::optional<omemo::ActorOmemoTransport> transport,
    xmpp::Element& stanza, bool is_group) {
  if (!is_message_stanza(stanza)) co_return TransientSealOutcome::Unchanged;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  auto choosing = omemo_send_namespace(*pool, account, chat, is_group);
  auto version = co_await std::move(choosing);
  if (!version) co_return std::move(version.error());
  if (*version == SendNamespace::None) co_return TransientSealOutcome::Unchanged;
  if (*version == SendNamespace::Legacy) co_return TransientSealOutcome::LegacyOnly;
  if (!transport) co_return base::fail("not connected; cannot encrypt");
  auto listing = omemo_recipients(*pool, account, chat, is_group);
  auto recipients = co_await std::move(listing);
  if (!recipients) co_return std::move(recipients.error());
  tessarin_crypto::omemo::manager::OmemoManager manager(account, *pool, *transport);
  std::vector<xmpp::Element> payloads = take_sce_protected_payloads(stanza);
  auto encrypting =
      manager.encrypt_two_with_payloads(std::move(payloads), std::move(*recipients), chat, {});
  auto sealed = co_await std::move(encrypting);
  if (!sealed) co_return std::move(sealed.error());
  // Devices left out get no notice for a payload without a body.
  apply_encrypted_payloads(stanza, std::move(sealed->element));
  co_return TransientSealOutcome::Sealed;
}

rt::Task<base::Result<void>> maybe_encrypt_stanza(
    std::string account, std::optional<omemo::ActorOmemoTransport> transport, xmpp::Element& stanza,
    std::string chat, bool is_group) {
  std::string text = sealed_text(stanza);
  if (!is_message_stanza(stanza) || text.empty()) co_return base::ok();
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  auto choosing = omemo_send_namespace(*pool, account, chat, is_group);
  auto version = co_await std::move(choosing);
  if (!version) co_return std::move(version.error());
  if (*version == SendNamespace::None) co_return base::ok();
  if (!transport) co_return base::fail("not connected; cannot encrypt");
  auto listing = omemo_recipients(*pool, account, chat, is_group);
  auto recipients = co_await std::move(listing);
  if (!recipients) co_return std::move(recipients.error());
  tessarin_crypto::omemo::manager::OmemoManager manager(account, *pool, *transport);
  const bool two = *version == SendNamespace::Two;
  base::Result<tessarin_crypto::omemo::manager::EncryptedOutput> sealed = base::fail("unsealed");
  if (two) {
    std::vector<xmpp::Element> payloads = take_sce_protected_payloads(stanza);
    std::vector<std::pair<std::string, std::string>> bodies{{std::string(), std::move(text)}};
    auto encrypting = manager.encrypt_two_with_payloads(std::move(payloads), std::move(*recipients),
                                                        chat, std::move(bodies));
    sealed = co_await std::move(encrypting);
  } else {
    drop_legacy_unprotectable(stanza);
    auto encrypting = manager.encrypt_legacy(std::move(*recipients), std::move(text));
    sealed = co_await std::move(encrypting);
  }
  if (!sealed) co_return std::move(sealed.error());
  apply_encrypted_payloads(stanza, std::move(sealed->element));
  add_encryption_fallback(stanza, two);
  co_return base::ok();
}

}  // namespace tessarin_session::actor::ops::encryption
