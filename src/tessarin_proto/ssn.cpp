/*
 * Decides which encryption to offer or accept for a chat and builds the messages that negotiate
 * it. offered_for makes the offer that build_request writes out; choose turns a peer's offer into
 * an agreement for build_response, or into none, which becomes a refusal; permits checks an
 * agreement against an offer. Each builder fills a data form through ssn_form and wraps it with
 * ssn_message, so the messages share one envelope. No state is kept here: thread, offer and
 * agreement come in as arguments.
 */
#include "tessarin_proto/ssn.hpp"

#include <algorithm>
#include <utility>

#include "tessarin_core/time.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::ssn {

namespace {

namespace forms = xmpp::xep::data_forms;
namespace wire = xmpp::xep::ssn;
using tessarin_core::enums::ChatEncryptionMode;

std::string_view ssn_security_word(SsnSecurity security) {
  return security == SsnSecurity::EndToEndEncryption ? "e2e" : "none";
}

// Both values are the XML namespaces of the OMEMO versions, used here as the text of a form field.
std::string_view ssn_version_uri(SsnOmemoVersion version) {
  return version == SsnOmemoVersion::Omemo2 ? "urn:xmpp:omemo:2" : "eu.siacs.conversations.axolotl";
}

template <class T>
bool ssn_listed(const std::vector<T>& list, T value) {
  return std::ranges::find(list, value) != list.end();
}

forms::Field ssn_boolean_field(std::string var, bool value) {
  return forms::Field{
      .var = std::move(var), .type = forms::FieldType::Boolean, .values = {value ? "1" : "0"}};
}

forms::Field ssn_list_single(std::string var, std::vector<std::string> values,
                             std::vector<forms::Option> options = {}) {
  return forms::Field{.var = std::move(var),
                      .type = forms::FieldType::ListSingle,
                      .values = std::move(values),
                      .options = std::move(options)};
}

forms::DataForm ssn_form(forms::FormType type, std::vector<forms::Field> fields) {
  // with_form_type already puts in the hidden FORM_TYPE field, so the given fields follow it.
  forms::DataForm form = forms::DataForm::with_form_type(type, std::string(wire::kFormType));
  for (auto& field : fields) form.fields.push_back(std::move(field));
  return form;
}

}  // namespace

SsnThread new_thread() {
  return {tessarin_core::time::unique_id("ssn"), std::nullopt};
}

SsnOffer offered_for(ChatEncryptionMode mode, bool omemo2_enabled) {
  using S = SsnSecurity;
  using V = SsnOmemoVersion;
  // The two encrypted modes leave out NotRequired, so a peer cannot pick an unencrypted session
  // from their offer. Omemo2 mode names the legacy version second as a fallback, and does not look
  // at omemo2_enabled.
  switch (mode) {
    case ChatEncryptionMode::Omemo2:
      return {{S::EndToEndEncryption}, {V::Omemo2, V::OmemoLegacy}};
    case ChatEncryptionMode::OmemoLegacy:
      return {{S::EndToEndEncryption}, {V::OmemoLegacy}};
    case ChatEncryptionMode::Plaintext:
      break;
  }
  // A plaintext chat still offers encryption, after the unencrypted choice. The flag decides only
  // whether Omemo2 stands before the legacy version.
  if (omemo2_enabled) return {{S::NotRequired, S::EndToEndEncryption}, {V::Omemo2, V::OmemoLegacy}};
  return {{S::NotRequired, S::EndToEndEncryption}, {V::OmemoLegacy}};
}

std::optional<SsnAgreement> choose(ChatEncryptionMode mode, bool omemo2_enabled,
                                   const SsnOffer& offer) {
  using V = SsnOmemoVersion;
  // Plaintext mode takes the unencrypted choice whenever the peer lists it, even beside
  // encryption: an offer of none and e2e gives none, without a version.
  if (mode == ChatEncryptionMode::Plaintext &&
      ssn_listed(offer.security, SsnSecurity::NotRequired)) {
    return SsnAgreement{SsnSecurity::NotRequired, std::nullopt};
  }
  // From here on encryption is the only possible outcome. An offer of none alone to a chat in
  // Omemo2 mode is refused, not accepted unencrypted.
  if (!ssn_listed(offer.security, SsnSecurity::EndToEndEncryption)) return std::nullopt;
  SsnAgreement agreement{SsnSecurity::EndToEndEncryption, std::nullopt};
  switch (mode) {
    case ChatEncryptionMode::Plaintext:
      // The peer's order decides: the first version usable here wins. Legacy before Omemo2 gives
      // legacy even with omemo2_enabled; Omemo2 before legacy gives legacy when the flag is off,
      // because the first entry is passed over.
      for (V version : offer.omemo) {
        if (version == V::OmemoLegacy || omemo2_enabled) {
          agreement.omemo = version;
          break;
        }
      }
      break;
    case ChatEncryptionMode::Omemo2:
      // Here this client's preference decides, whatever order the peer used: Omemo2 if listed,
      // otherwise legacy.
      if (ssn_listed(offer.omemo, V::Omemo2)) {
        agreement.omemo = V::Omemo2;
      } else if (ssn_listed(offer.omemo, V::OmemoLegacy)) {
        agreement.omemo = V::OmemoLegacy;
      }
      break;
    case ChatEncryptionMode::OmemoLegacy:
      if (ssn_listed(offer.omemo, V::OmemoLegacy)) agreement.omemo = V::OmemoLegacy;
      break;
  }
  // The version stays empty when the offer has none that fits the mode. That is still an
  // acceptance of encryption, not a refusal, so callers must be ready for an agreement without a
  // version.
  return agreement;
}

bool permits(const SsnOffer& offer, const SsnAgreement& agreement) {
  // An agreement without a version is judged by its security alone, even when the offer lists
  // versions.
  return ssn_listed(offer.security, agreement.security) &&
         (!agreement.omemo || ssn_listed(offer.omemo, *agreement.omemo));
}

xmpp::Element ssn_message(xmpp::Jid peer, const SsnThread& thread, forms::DataForm form) {
  xmpp::Element message = xmpp::make_message(xmpp::MessageType::Normal);
  message.set_attr("to", peer.str());
  xmpp::Element thread_element("thread", std::string(xmpp::ns::kClient));
  if (thread.parent) thread_element.set_attr("parent", *thread.parent);
  thread_element.append_text(thread.id);
  message.append(std::move(thread_element));
  message.append(
      xmpp::Element("feature", std::string(wire::kFeatureNegNs)).append(form.to_element()));
  // The hint asks servers to keep the message out of archives and offline storage.
  message.append(xmpp::Element("no-store", "urn:xmpp:hints"));
  return message;
}

xmpp::Element build_request(xmpp::Jid peer, const SsnThread& thread, const SsnOffer& offer) {
  std::vector<forms::Field> fields;
  // The field goes out without a value and marked as required, since it is the peer who has to
  // fill it in.
  forms::Field accept{.var = "accept", .type = forms::FieldType::Boolean, .required = true};
  fields.push_back(std::move(accept));
  // A request carries the choices as options with no value selected, where a response carries one
  // value and no options. The order of the offer is kept, and it matters to a receiver that picks
  // the first usable version, as choose does in plaintext mode.
  std::vector<forms::Option> security;
  for (SsnSecurity s : offer.security)
    security.push_back({std::nullopt, std::string(ssn_security_word(s))});
  fields.push_back(ssn_list_single("security", {}, std::move(security)));
  // With no version to offer the field is left out altogether, not sent with an empty list of
  // options.
  if (!offer.omemo.empty()) {
    std::vector<forms::Option> versions;
    for (SsnOmemoVersion v : offer.omemo)
      versions.push_back({std::nullopt, std::string(ssn_version_uri(v))});
    fields.push_back(ssn_list_single(std::string(wire::kOmemoVersionVar), {}, std::move(versions)));
  }
  return ssn_message(std::move(peer), thread, ssn_form(forms::FormType::Form, std::move(fields)));
}

xmpp::Element build_response(xmpp::Jid peer, const SsnThread& thread,
                             const std::optional<SsnAgreement>& agreement) {
  std::vector<forms::Field> fields;
  fields.push_back(ssn_boolean_field("accept", agreement.has_value()));
  // A refusal consists of accept with 0 and nothing else. The version field is likewise missing
  // when the agreement names none.
  if (agreement) {
    fields.push_back(
        ssn_list_single("security", {std::string(ssn_security_word(agreement->security))}));
    if (agreement->omemo) {
      fields.push_back(ssn_list_single(std::string(wire::kOmemoVersionVar),
                                       {std::string(ssn_version_uri(*agreement->omemo))}));
    }
  }
  return ssn_message(std::move(peer), thread, ssn_form(forms::FormType::Submit, std::move(fields)));
}

// The last step of the XEP-0155 handshake, in which the requester confirms or rejects the
// response. A response carries accept too, so the form type, result here and submit there, tells
// the two apart.
xmpp::Element build_completion(xmpp::Jid peer, const SsnThread& thread, bool accepted) {
  return ssn_message(std::move(peer), thread,
                     ssn_form(forms::FormType::Result, {ssn_boolean_field("accept", accepted)}));
}

xmpp::Element build_continue_ack(xmpp::Jid peer, const SsnThread& thread,
                                 const std::string& resource) {
  forms::Field field{.var = "continue", .type = forms::FieldType::TextSingle, .values = {resource}};
  return ssn_message(std::move(peer), thread,
                     ssn_form(forms::FormType::Result, {std::move(field)}));
}

xmpp::Element build_terminate(xmpp::Jid peer, const SsnThread& thread) {
  return ssn_message(std::move(peer), thread,
                     ssn_form(forms::FormType::Submit, {ssn_boolean_field("terminate", true)}));
}

// Field and value are the same as in build_terminate; only the form type, result in place of
// submit, marks this as the answer.
xmpp::Element build_terminate_ack(xmpp::Jid peer, const SsnThread& thread) {
  return ssn_message(std::move(peer), thread,
                     ssn_form(forms::FormType::Result, {ssn_boolean_field("terminate", true)}));
}

xmpp::Element build_renegotiate_refusal(xmpp::Jid peer, const SsnThread& thread) {
  return ssn_message(std::move(peer), thread,
                     ssn_form(forms::FormType::Submit, {ssn_boolean_field("renegotiate", false)}));
}

}  // namespace tessarin_proto::ssn
