/*
 * Encrypts outgoing stanzas and pubsub payloads with OMEMO and opens received pubsub payloads. For
 * a chat message, maybe_encrypt_stanza finds the text and encrypt_stanza_body plans version and
 * recipients, takes or drops the readable children, has the manager encrypt, and puts the sealed
 * element, a fallback body and hints into the stanza. Transient payloads and fastened translations
 * take shorter routes through the same helpers. The free functions edit the caller's stanza in
 * place, so it must outlive the task, and a failure may leave it partly stripped.
 * ManagerOmemoContext adapts them to the send pipeline by owning the stanza and carrying omission
 * reasons as text.
 */
#include "tessarin_proto/ops/encryption_seal.hpp"

#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_proto/engine/fallback.hpp"
#include "tessarin_proto/feedback.hpp"
#include "tessarin_proto/langtrans.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/encryption_notices.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0477_pubsub_targeted_encryption.hpp"

namespace tessarin_proto::ops::encryption {

namespace {

namespace manager = tessarin_crypto::omemo::manager;
namespace device = tessarin_crypto::omemo::device;
using Bodies = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHintsNs = "urn:xmpp:hints";
constexpr std::string_view kFallbackNs = "urn:xmpp:fallback:0";
constexpr std::string_view kGeolocNs = "http://jabber.org/protocol/geoloc";

bool is_sealable_message(const xmpp::Element& stanza) {
  return xmpp::stanza_kind(stanza) == xmpp::StanzaKind::Message;
}

bool is_plain_body(const xmpp::Element& e) {
  return e.is("body", xmpp::ns::kClient);
}

// Removes the direct children for which `drop` returns true. Text nodes have no element and stay,
// and a stanza that is not a message is left untouched, which gives the drop functions below the
// same guard.
template <class F>
void drop_sealed_children(xmpp::Element& stanza, F drop) {
  if (!is_sealable_message(stanza)) return;
  std::erase_if(stanza.nodes(), [&](const xmpp::Node& node) {
    const xmpp::Element* e = node.element();
    return e && drop(*e);
  });
}

// The message's bodies by language code, in ascending code order.
std::vector<std::pair<std::string, std::string>> bodies_by_lang(const xmpp::Element& stanza) {
  Bodies bodies;
  for (const auto& body : stanza.children("body", xmpp::ns::kClient)) {
    // A body without xml:lang gets the empty code, which sorts before every other; that is what
    // puts the default-language body at the front.
    bodies.emplace_back(std::string(body.attr("xml:lang").value_or("")), body.text());
  }
  // The stable sort keeps document order among bodies that share a code.
  std::ranges::stable_sort(bodies, {}, &std::pair<std::string, std::string>::first);
  return bodies;
}

// The default-language body, else the one with the smallest code, else the record's text.
std::string seal_plain_text(const xmpp::Element& stanza, const SealRecord& record) {
  const Bodies bodies = bodies_by_lang(stanza);
  if (!bodies.empty()) return bodies.front().second;
  return record.text;
}

// Trims ASCII white space and lowers only A to Z, independent of the locale; other bytes pass
// unchanged. Text of nothing but white space gives an empty string.
std::string label_lower_trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The chat's version and recipients, after the checks every seal makes first.
struct SealPlan {
  tessarin_data::db::Pool pool;
  OmemoNamespace ns;
  std::vector<std::string> recipients;
};

// The chat's version with the database it was read from; none for a chat sent in the clear.
struct SealVersion {
  tessarin_data::db::Pool pool;
  OmemoNamespace ns;
};

// Has three outcomes: an error when the database or the lookup fails, an empty optional for a chat
// sent in the clear, or the version. Callers must keep the first two apart, since treating an
// error as "no version" would send an encrypted chat's message unsealed.
rt::Task<base::Result<std::optional<SealVersion>>> seal_version(const std::string& account,
                                                                const SealRecord& record) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  auto choosing = omemo_send_namespace(*pool, account, record.chat_id, record.is_group);
  auto version = co_await std::move(choosing);
  if (!version) co_return std::move(version.error());
  if (!*version) co_return std::optional<SealVersion>{};
  co_return SealVersion{*pool, **version};
}

// The recipients of an encrypted chat; encrypting needs a connection.
rt::Task<base::Result<SealPlan>> plan_encrypted_seal(const std::string& account,
                                                     OmemoManager* manager,
                                                     const SealRecord& record,
                                                     SealVersion version) {
  // The connection is checked only after the version is known, so a chat sent in the clear goes
  // through without a manager while an encrypted one fails here.
  if (!manager) co_return base::fail(std::string(kNotConnected));
  auto listing = omemo_recipients(version.pool, account, record.chat_id, record.is_group);
  auto recipients = co_await std::move(listing);
  if (!recipients) co_return std::move(recipients.error());
  co_return SealPlan{version.pool, version.ns, std::move(*recipients)};
}

// Joins the two steps above and passes the empty optional on, so "send as it is" stays distinct
// from a failure.
rt::Task<base::Result<std::optional<SealPlan>>> plan_seal(const std::string& account,
                                                          OmemoManager* manager,
                                                          const SealRecord& record) {
  auto choosing = seal_version(account, record);
  auto version = co_await std::move(choosing);
  if (!version) co_return std::move(version.error());
  if (!*version) co_return std::optional<SealPlan>{};
  auto planning = plan_encrypted_seal(account, manager, record, std::move(**version));
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::move(plan.error());
  co_return std::move(*plan);
}

}  // namespace

SealRecord SealRecord::of(const send::SendMessageCommand& command) {
  std::string text(command.content.text());
  if (text.empty()) {
    // Content without text of its own may still have a caption. The requires test is decided for
    // each content type at compile time, so types without a caption field leave the text empty.
    std::visit(
        [&](const auto& content) {
          if constexpr (requires { content.caption; }) text = content.caption;
        },
        command.content.value);
  }
  // The text kept here is the last resort of seal_plain_text, used when the stanza has no body
  // element.
  return {command.chat_id.str(), command.is_group, command.lang, std::move(text)};
}

// Gives the bodies to seal, preferred language first. Several bodies are kept only when the record
// names a language and the stanza has at least two; otherwise `text` goes alone under an empty
// code. The result is therefore never empty.
Bodies ordered_bodies(const xmpp::Element& stanza, const SealRecord& record, std::string text) {
  if (is_sealable_message(stanza) && !record.preferred_lang.empty()) {
    Bodies bodies = bodies_by_lang(stanza);
    if (bodies.size() >= 2) {
      // Only the preferred language moves; the rest keep ascending order. Codes "", "de", "fr"
      // with "fr" preferred become "fr", "", "de". If the language is not among them, the order
      // does not change.
      std::ranges::stable_partition(
          bodies, [&](const auto& body) { return body.first == record.preferred_lang; });
      return bodies;
    }
  }
  return {{std::string(), std::move(text)}};
}

// A missing label counts as no match. The test is on the prefix, so anything may follow the name
// in the label.
bool shows_last_body(std::optional<std::string_view> label) {
  return label && label_lower_trimmed(*label).starts_with("kaidan");
}

rt::Task<bool> any_device_shows_last_body(tessarin_data::db::Pool pool, std::string account,
                                          std::vector<std::string> recipients) {
  // The store is opened for the OMEMO 2 namespace, the only version whose messages here can carry
  // more than one body.
  const tessarin_crypto::omemo::store::SignalStore store(pool, account,
                                                         std::string(device::kOmemo2Ns));
  for (const auto& recipient : recipients) {
    auto loading = store.load_device_entries(recipient);
    auto entries = co_await std::move(loading);
    // A recipient whose entries cannot be read is skipped: the answer affects only the order of
    // the bodies, so it is no reason to stop the send.
    if (!entries) continue;
    for (const auto& [label, raw, id] : *entries) {
      // Either of the two labels is enough, and the first match ends the search, so one such
      // device among all recipients decides for the whole message.
      if (shows_last_body(label) || shows_last_body(raw)) co_return true;
    }
  }
  co_return false;
}

void drop_link_metadata_payload(xmpp::Element& stanza) {
  drop_sealed_children(stanza, [](const xmpp::Element& e) {
    return e.is("Description", "http://www.w3.org/1999/02/22-rdf-syntax-ns#");
  });
}

// The fallback marker for the location goes with it; left behind, it would refer to an element
// that is no longer in the stanza.
void drop_geoloc_payloads(xmpp::Element& stanza) {
  drop_sealed_children(stanza, [](const xmpp::Element& e) {
    return e.is("geoloc", kGeolocNs) ||
           (e.is("fallback", kFallbackNs) && e.attr("for") == std::optional(kGeolocNs));
  });
}

void drop_langtrans_payloads(xmpp::Element& stanza) {
  drop_sealed_children(stanza,
                       [](const xmpp::Element& e) { return e.is("x", "urn:xmpp:langtrans"); });
}

// Fits the fallback markers to a legacy message, which carries a single body without a language. A
// marker that does not parse is left as it was.
void drop_fallback_langs(xmpp::Element& stanza) {
  if (!is_sealable_message(stanza)) return;
  for (auto& node : stanza.nodes()) {
    xmpp::Element* e = node.element();
    if (!e || !e->is("fallback", kFallbackNs)) continue;
    auto read = xmpp::xep::fallback::Fallback::from_xml(*e);
    auto* parsed = std::get_if<xmpp::xep::fallback::Fallback>(&read);
    if (!parsed) continue;
    xmpp::xep::fallback::Fallback fallback = std::move(*parsed);
    // Keeps the first body range and clears its language, since a range tied to a language would
    // no longer match the one body. A marker without ranges stays without.
    if (fallback.bodies.size() > 1) fallback.bodies.resize(1);
    for (auto& body : fallback.bodies) body.lang.reset();
    *e = fallback.to_element();
  }
}

// Moves the children that belong inside the encrypted envelope out of the stanza and returns them
// in document order. Bodies stay, as they are passed to the manager separately, and so do text
// nodes and the payloads the protocol lists as public.
std::vector<xmpp::Element> take_sce_protected_payloads(xmpp::Element& stanza) {
  std::vector<xmpp::Element> taken;
  if (!is_sealable_message(stanza)) return taken;
  std::vector<xmpp::Node> kept;
  for (xmpp::Node& node : stanza.nodes()) {
    xmpp::Element* e = node.element();
    if (e && !is_plain_body(*e) &&
        !tessarin_crypto::omemo::protocol::is_sce_public_stanza_payload(*e)) {
      taken.push_back(std::move(*e));
    } else {
      kept.push_back(std::move(node));
    }
  }
  // Every node was moved into one of the two lists, so the stanza's own list holds only moved-from
  // nodes until this assignment.
  stanza.nodes() = std::move(kept);
  return taken;
}

// Swaps the readable bodies, in every language, for the encrypted element. It must run after
// encryption has succeeded, because the plain text is gone from the stanza afterwards.
void apply_encrypted_payloads(xmpp::Element& stanza, xmpp::Element encrypted) {
  if (!is_sealable_message(stanza)) return;
  drop_sealed_children(stanza, is_plain_body);
  stanza.append(std::move(encrypted));
  // A no-store hint already on the stanza wins; adding a store hint beside it would give the
  // server contradictory instructions.
  if (!stanza.has_child("no-store", kHintsNs)) {
    stanza.append(tessarin_crypto::omemo::protocol::build_store_hint());
  }
}

// Adds what a client without OMEMO support can show: a plain notice as the body, a marker saying
// that this body is only a fallback, and an element naming the encryption. Call it after
// apply_encrypted_payloads, which would remove the new body again.
void add_encryption_fallback(xmpp::Element& stanza, bool omemo2) {
  if (!is_sealable_message(stanza)) return;
  const std::string_view version = device::namespace_uri(omemo2);
  drop_sealed_children(
      stanza, [](const xmpp::Element& e) { return is_plain_body(e) && !e.attr("xml:lang"); });
  stanza.append(
      xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(kEncryptedFallbackBody));
  // The range counts Unicode scalars; the fallback text is ASCII, so its length in bytes.
  const auto length = static_cast<std::uint32_t>(kEncryptedFallbackBody.size());
  stanza.append(engine::fallback::build_fallback(version, {}, 0, length).to_element());
  stanza.append(xmpp::Element("encryption", "urn:xmpp:eme:0")
                    .set_attr("namespace", std::string(version))
                    .set_attr("name", "OMEMO"));
}

rt::Task<base::Result<Omitted>> maybe_encrypt_stanza(std::string account, OmemoManager* manager,
                                                     xmpp::Element& stanza, SealRecord record) {
  std::string text = seal_plain_text(stanza, record);
  // A stanza that is no message, or has no text, is returned unchanged with an empty list. The
  // same result comes from a chat sent in the clear, so an empty list does not prove that anything
  // was sealed.
  if (!is_sealable_message(stanza) || text.empty()) co_return Omitted{};
  auto sealing =
      encrypt_stanza_body(std::move(account), manager, stanza, std::move(record), std::move(text));
  co_return co_await std::move(sealing);
}

// Plans first and touches the stanza only once version and recipients are known, so a failed plan
// or a chat sent in the clear leaves it exactly as it came.
rt::Task<base::Result<Omitted>> encrypt_stanza_body(std::string account, OmemoManager* manager,
                                                    xmpp::Element& stanza, SealRecord record,
                                                    std::string text) {
  auto planning = plan_seal(account, manager, record);
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::move(plan.error());
  if (!*plan) co_return Omitted{};
  SealPlan& seal = **plan;
  Bodies bodies = ordered_bodies(stanza, record, std::move(text));
  const bool two = seal.ns == OmemoNamespace::Omemo2;
  // Only a starting value, so that both branches can assign to one variable; each of them
  // overwrites it.
  base::Result<manager::EncryptedOutput> sealed = base::fail("not sealed");
  if (two) {
    // The device lookup costs a database read per recipient and matters only when there is an
    // order to choose.
    if (bodies.size() > 1) {
      auto asking = any_device_shows_last_body(seal.pool, account, seal.recipients);
      // Reversing moves the preferred body from first to last: "fr", "", "de" becomes "de", "",
      // "fr", so a client that shows the last body shows "fr".
      if (co_await std::move(asking)) std::ranges::reverse(bodies);
    }
    std::vector<xmpp::Element> payloads = take_sce_protected_payloads(stanza);
    // The recipients are moved only now, because the lookup above still needed its own copy of
    // them.
    auto encrypting = manager->encrypt_two_with_payloads(
        std::move(payloads), std::move(seal.recipients), record.chat_id, std::move(bodies));
    sealed = co_await std::move(encrypting);
  } else {
    // encrypt_legacy takes one text and no payloads, so these children would otherwise stay
    // readable beside the sealed text. They are left out of the message instead.
    drop_link_metadata_payload(stanza);
    drop_geoloc_payloads(stanza);
    drop_langtrans_payloads(stanza);
    drop_fallback_langs(stanza);
    std::string first = bodies.empty() ? std::string() : std::move(bodies.front().second);
    auto encrypting = manager->encrypt_legacy(std::move(seal.recipients), std::move(first));
    sealed = co_await std::move(encrypting);
  }
  // On failure the plain bodies are still in the stanza, while its other children may already be
  // gone, so callers must give up the stanza and not send it.
  if (!sealed) co_return std::move(sealed.error());
  apply_encrypted_payloads(stanza, std::move(sealed->element));
  add_encryption_fallback(stanza, two);
  co_return std::move(sealed->omitted);
}

// Seals the payloads of a message without any body text. The outcome tells the caller what
// happened: Unchanged for a chat sent in the clear or a stanza that is no message, LegacyOnly when
// the version cannot carry payloads, Sealed otherwise.
rt::Task<base::Result<TransientSealOutcome>> encrypt_transient_payloads(std::string chat,
                                                                        std::string account,
                                                                        OmemoManager* manager,
                                                                        xmpp::Element& stanza,
                                                                        bool is_group) {
  if (!is_sealable_message(stanza)) co_return TransientSealOutcome::Unchanged;
  // Language and text stay empty because the planning reads only the chat and the group flag.
  const SealRecord record{std::move(chat), is_group, {}, {}};
  auto choosing = seal_version(account, record);
  auto version = co_await std::move(choosing);
  if (!version) co_return std::move(version.error());
  if (!*version) co_return TransientSealOutcome::Unchanged;
  // Returns before anything is taken out, so the stanza is still whole and the caller can decide
  // what to do with it.
  if ((*version)->ns == OmemoNamespace::Legacy) co_return TransientSealOutcome::LegacyOnly;
  auto planning = plan_encrypted_seal(account, manager, record, std::move(**version));
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::move(plan.error());
  std::vector<xmpp::Element> payloads = take_sce_protected_payloads(stanza);
  // The empty body list makes the payloads the only content of the envelope.
  auto encrypting = manager->encrypt_two_with_payloads(
      std::move(payloads), std::move(plan->recipients), record.chat_id, {});
  auto sealed = co_await std::move(encrypting);
  if (!sealed) co_return std::move(sealed.error());
  // Devices left out get no notice for a payload without a body.
  apply_encrypted_payloads(stanza, std::move(sealed->element));
  co_return TransientSealOutcome::Sealed;
}

// Goes straight to the OMEMO 2 call without asking for the chat's version, so the caller must
// already know that the chat uses it. The shell with the target id is added outside the envelope
// and stays readable.
rt::Task<base::Result<Omitted>> encrypt_fastened_translation(std::string account,
                                                             OmemoManager* manager,
                                                             xmpp::Element& stanza,
                                                             SealRecord record,
                                                             std::string target_id) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  if (!manager) co_return base::fail(std::string(kNotConnected));
  auto listing = omemo_recipients(*pool, account, record.chat_id, record.is_group);
  auto recipients = co_await std::move(listing);
  if (!recipients) co_return std::move(recipients.error());
  // The bodies are copied out before the payloads are taken and before the plain ones are dropped
  // below.
  Bodies bodies = ordered_bodies(stanza, record, seal_plain_text(stanza, record));
  std::vector<xmpp::Element> payloads = take_sce_protected_payloads(stanza);
  auto encrypting = manager->encrypt_two_with_payloads(std::move(payloads), std::move(*recipients),
                                                       record.chat_id, std::move(bodies));
  auto sealed = co_await std::move(encrypting);
  if (!sealed) co_return std::move(sealed.error());
  // No fallback body is added here, unlike for an ordinary message: the shell and the store hint
  // follow the encrypted element directly.
  drop_sealed_children(stanza, is_plain_body);
  stanza.append(std::move(sealed->element));
  stanza.append(langtrans::serialize_fasten_shell(std::move(target_id)));
  stanza.append(tessarin_crypto::omemo::protocol::build_store_hint());
  co_return std::move(sealed->omitted);
}

// Wraps one payload for a list of recipients and returns the finished element instead of editing a
// stanza. An empty list is refused before the connection or the database is looked at.
rt::Task<base::Result<xmpp::Element>> seal_pubsub_payload(std::string account,
                                                          OmemoManager* manager,
                                                          std::vector<std::string> recipients,
                                                          xmpp::Element payload) {
  if (recipients.empty()) co_return base::fail("no recipients to encrypt the payload for");
  if (!manager) co_return base::fail(std::string(kNotConnected));
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  std::vector<xmpp::Element> payloads;
  payloads.push_back(std::move(payload));
  // There is no chat here, so the own account takes the place of the chat id, and the body list is
  // empty.
  auto encrypting =
      manager->encrypt_two_with_payloads(std::move(payloads), std::move(recipients), account, {});
  auto sealed = co_await std::move(encrypting);
  if (!sealed) co_return std::move(sealed.error());
  // Omitted devices are only counted in the log; the result has no field through which the caller
  // could learn of them.
  if (!sealed->omitted.empty()) {
    base::log::warn(kLogTarget, "pubsub payload: {} device(s) omitted", sealed->omitted.size());
  }
  // The envelope names its author by bare JID, the value unseal_pubsub_payload compares with the
  // publisher on the other side.
  auto own = xmpp::BareJid::parse(account);
  if (!own) {
    co_return base::fail("invalid own JID " + account + ": " + own.error().to_string());
  }
  co_return xmpp::xep::pte::PteEncrypted{std::move(*own), std::string(device::kOmemo2Ns),
                                         std::nullopt, std::move(sealed->element)}
      .to_element();
}

// An empty optional means the item is to be ignored: unsupported algorithm, wrong author or
// nothing decrypted. An error means that decryption could not be done or failed.
rt::Task<base::Result<std::optional<std::vector<xmpp::Element>>>> unseal_pubsub_payload(
    xmpp::xep::pte::PteEncrypted envelope, std::string publisher, OmemoManager* manager) {
  if (envelope.type_ != device::kOmemo2Ns) {
    base::log::info(kLogTarget, "pubsub payload uses unsupported algorithm {}", envelope.type_);
    co_return std::nullopt;
  }
  // The envelope's own claim must equal the JID that published the item. The comparison is of
  // exact strings, so `publisher` has to be a bare JID in the same form that str() gives.
  if (envelope.by.str() != publisher) {
    base::log::warn(kLogTarget, "pubsub payload claims by={} but {} published it; ignoring",
                    envelope.by.str(), publisher);
    co_return std::nullopt;
  }
  if (!manager) co_return base::fail("not connected; cannot decrypt");
  // The context ties the envelope's contents to the publisher of the item, and the repair of
  // legacy sessions is off because only OMEMO 2 gets this far.
  auto decrypting = manager->decrypt(publisher, std::move(envelope.payload),
                                     manager::SceVerificationContext::for_pubsub_item(publisher),
                                     manager::LegacyRepairMode::Off);
  auto decrypted = co_await std::move(decrypting);
  if (!decrypted) co_return std::move(decrypted.error());
  if (!*decrypted) co_return std::nullopt;
  co_return std::move((*decrypted)->payloads);
}

// ---- the send pipeline's side ----

namespace {

// Turns each omission reason into text, the form the send pipeline carries; omission_reason_of
// reverses this when the notice is made.
send::SealedStanza to_sealed_stanza(xmpp::Element stanza, Omitted omitted) {
  send::SealedStanza out{std::move(stanza), {}};
  for (auto& device : omitted) {
    out.omitted.push_back({std::move(device.jid), device.device, device.reason.to_string()});
  }
  return out;
}

// Only the exact text of the bundle reason turns back into Bundle; everything else becomes Session
// with the text inside. omitted_feedback chooses its sentence by this type, so a changed text
// between the two conversions would change the notice.
manager::OmissionReason omission_reason_of(const std::string& text) {
  const manager::OmissionReason bundle{manager::OmissionReason::Bundle{}};
  if (text == bundle.to_string()) return bundle;
  return {manager::OmissionReason::Session{text}};
}

}  // namespace

// The stanza is a parameter of this coroutine, so the reference given to the free function stays
// valid across the wait. On an error it is discarded here and a half-edited stanza cannot reach
// the pipeline.
rt::Task<base::Result<send::SealedStanza>> ManagerOmemoContext::maybe_encrypt_stanza(
    xmpp::Element stanza, const send::SendMessageCommand& command) {
  auto sealing = encryption::maybe_encrypt_stanza(manager_->account(), manager_, stanza,
                                                  SealRecord::of(command));
  auto omitted = co_await std::move(sealing);
  if (!omitted) co_return std::move(omitted.error());
  co_return to_sealed_stanza(std::move(stanza), std::move(*omitted));
}

rt::Task<base::Result<send::SealedStanza>> ManagerOmemoContext::encrypt_fastened_translation(
    xmpp::Element stanza, const send::SendMessageCommand& follow_up, std::string target_id) {
  auto sealing = encryption::encrypt_fastened_translation(
      manager_->account(), manager_, stanza, SealRecord::of(follow_up), std::move(target_id));
  auto omitted = co_await std::move(sealing);
  if (!omitted) co_return std::move(omitted.error());
  co_return to_sealed_stanza(std::move(stanza), std::move(*omitted));
}

// Looks for the error by type, so the pipeline can tell "nobody to encrypt for" from other
// failures without reading the text.
bool ManagerOmemoContext::no_eligible_devices(const base::Error& error) const {
  return error.find<manager::NoEligibleRecipientDevices>() != nullptr;
}

// Rebuilds typed reasons from the pipeline's text before handing the devices on, as the notice
// depends on the reason's type.
rt::Task<void> ManagerOmemoContext::publish_omitted_feedback(
    const send::SendMessageCommand& command, std::vector<send::OmittedDevice> omitted) {
  Omitted devices;
  for (auto& device : omitted) {
    devices.push_back({std::move(device.jid), device.device, omission_reason_of(device.reason)});
  }
  auto publishing =
      publish_omemo_omitted_feedback(manager_->pool(), manager_->account(), events_,
                                     command.is_group, command.chat_id.str(), std::move(devices));
  co_await std::move(publishing);
}

rt::Task<base::Result<void>> ManagerOmemoContext::persist_client_feedback(
    tessarin_core::models::ClientFeedback notice) {
  auto storing = feedback::persist_client_feedback(manager_->pool(), manager_->account(),
                                                   std::move(notice), events_);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::move(stored.error());
  co_return base::ok();
}

// Adds up the OMEMO 2 devices the manager knows for all recipients of the chat; legacy devices are
// not counted. Failing to list the recipients is an error, not a count of zero.
rt::Task<base::Result<std::size_t>> ManagerOmemoContext::known_devices(
    tessarin_core::models::ChatId chat) {
  auto asking =
      tessarin_data::db::chat::chat_is_group(manager_->pool(), manager_->account(), chat.str());
  // If the lookup fails, the chat is treated as a direct one, and the recipients are then listed
  // on that basis.
  const bool is_group = (co_await std::move(asking)).value_or(false);
  auto listing = omemo_recipients(manager_->pool(), manager_->account(), chat.str(), is_group);
  auto recipients = co_await std::move(listing);
  if (!recipients) co_return std::move(recipients.error());
  std::size_t count = 0;
  for (auto& recipient : *recipients) {
    auto knowing = manager_->known_devices(std::move(recipient), OmemoNamespace::Omemo2);
    count += (co_await std::move(knowing)).size();
  }
  co_return count;
}

}  // namespace tessarin_proto::ops::encryption
