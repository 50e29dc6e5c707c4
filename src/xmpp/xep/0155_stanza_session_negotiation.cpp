/*
 * Turns a received message into one kind of negotiation stanza, or into nothing. The checks in
 * parse go from the outside in: the thread, the first feature child, its single form, then the
 * FORM_TYPE. The form's type then picks the reader: parse_submit for answers, parse_request for
 * offers, while a result is read in place. The thread is moved into the stanza that comes out. A
 * message that fails a check gives no hint of which one it was.
 */
#include "xmpp/xep/0155_stanza_session_negotiation.hpp"

#include <algorithm>
#include <array>

#include "xmpp/element_text.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0004_data_forms.hpp"

namespace xmpp::xep::ssn {

namespace {

namespace forms = xmpp::xep::data_forms;

constexpr std::array<std::pair<std::string_view, SsnSecurity>, 2> kSecurity{{
    {"none", SsnSecurity::NotRequired},
    {"e2e", SsnSecurity::EndToEndEncryption},
}};
constexpr std::array<std::pair<std::string_view, SsnOmemoVersion>, 2> kVersions{{
    {"urn:xmpp:omemo:2", SsnOmemoVersion::Omemo2},
    {"eu.siacs.conversations.axolotl", SsnOmemoVersion::OmemoLegacy},
}};

// Compares exactly, so "E2E" finds nothing in kSecurity.
template <class E, std::size_t N>
std::optional<E> word_value(const std::array<std::pair<std::string_view, E>, N>& table,
                            std::string_view word) {
  for (const auto& [w, value] : table) {
    if (w == word) return value;
  }
  return std::nullopt;
}

// Null stands for a missing field as well as for one without values. The pointer leads into the
// form and must not outlive it.
const std::string* first_value(const forms::Field* field) {
  return field && !field->values.empty() ? &field->values.front() : nullptr;
}

// The options of a field whose values the table knows, in option order.
template <class E, std::size_t N>
std::vector<E> known_options(const forms::Field* field,
                             const std::array<std::pair<std::string_view, E>, N>& table) {
  std::vector<E> out;
  if (!field) return out;
  for (const auto& option : field->options) {
    // Unknown words drop out and the rest keep their order: none, rot13, e2e give NotRequired,
    // EndToEndEncryption.
    if (auto value = word_value(table, option.value)) out.push_back(*value);
  }
  return out;
}

// The negotiation form of a <feature/> element: exactly one data form, no stray text.
std::optional<forms::DataForm> read_feature(const xmpp::Element& feature) {
  auto forms_in = feature.children("x", forms::kNs);
  auto it = forms_in.begin();
  // The test for an empty range has to come first, because the iterator may not be advanced past
  // the end.
  if (it == forms_in.end() || std::next(it) != forms_in.end() ||
      element_text::has_stray_text(feature)) {
    return std::nullopt;
  }
  auto form = forms::DataForm::parse(*it);
  if (!form) return std::nullopt;
  return std::move(*form);
}

// Builds a full JID around the text with a fixed domain, so the JID rules decide whether the
// resource is valid. The resource is then taken from that JID, not from the raw text.
std::optional<std::string> valid_resource(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  auto jid = xmpp::Jid::from_parts("", "example.org", *text);
  if (!jid) return std::nullopt;
  return std::string(jid->resource());
}

// A valid continue wins over terminate, and terminate over accept. An empty or invalid continue
// does not fail the form, it just lets the next field decide.
std::optional<SsnStanza> parse_submit(const forms::DataForm& form, SsnThread thread) {
  if (auto resource = valid_resource(first_value(form.field("continue")))) {
    return SsnStanza{SsnStanza::Continue{std::move(thread), std::move(*resource)}};
  }
  if (form.field("terminate")) return SsnStanza{SsnStanza::Terminate{std::move(thread)}};
  const forms::Field* accept = form.field("accept");
  if (!accept) return std::nullopt;
  // Stays Declined unless accept is true, so a security value next to a false accept is not read.
  SsnAnswer answer{SsnAnswer::Declined{}};
  if (is_true(accept->values)) {
    const std::string* security_word = first_value(form.field("security"));
    auto security = security_word ? word_value(kSecurity, *security_word) : std::nullopt;
    if (!security) {
      answer.value = SsnAnswer::Unusable{};
    } else {
      // Unlike security, a missing or unknown version does not spoil the answer: omemo is left
      // absent.
      const std::string* version_word = first_value(form.field(kOmemoVersionVar));
      answer.value = SsnAnswer::Accepted{
          {*security, version_word ? word_value(kVersions, *version_word) : std::nullopt}};
    }
  }
  return SsnStanza{SsnStanza::Response{std::move(thread), std::move(answer)}};
}

SsnStanza parse_request(const forms::DataForm& form, SsnThread thread) {
  // The field counts by being there; its value is not read, so even "0" asks to renegotiate.
  if (form.field("renegotiate")) return SsnStanza{SsnStanza::Renegotiate{std::move(thread)}};
  static constexpr std::array<std::string_view, 3> kKnownRequired{"accept", "security",
                                                                  forms::kFormTypeVar};
  // A required field without a var sets the flag, and so does a required version field, as its var
  // is not in the list.
  const bool unknown_required = std::ranges::any_of(form.fields, [](const forms::Field& f) {
    return f.required &&
           (!f.var || std::ranges::find(kKnownRequired, *f.var) == kKnownRequired.end());
  });
  return SsnStanza{SsnStanza::Request{std::move(thread),
                                      {known_options(form.field("security"), kSecurity),
                                       known_options(form.field(kOmemoVersionVar), kVersions)},
                                      unknown_required}};
}

}  // namespace

// Later values are ignored: "0" followed by "1" is false, and so is an empty list.
bool is_true(const std::vector<std::string>& values) {
  return !values.empty() && (values.front() == "true" || values.front() == "1");
}

std::optional<SsnStanza> parse(const xmpp::Element& message) {
  const xmpp::Element* thread_element = message.child("thread", message.ns());
  if (!thread_element) return std::nullopt;
  SsnThread thread{thread_element->text(), std::nullopt};
  if (auto parent = thread_element->attr("parent")) thread.parent = std::string(*parent);

  const xmpp::Element* feature = message.child("feature", kFeatureNegNs);
  if (!feature) return std::nullopt;
  auto form = read_feature(*feature);
  // A form without a FORM_TYPE compares unequal too and is dropped here.
  if (!form || form->form_type() != kFormType) return std::nullopt;

  switch (form->type) {
    case forms::FormType::Cancel:
      return std::nullopt;
    case forms::FormType::Submit:
      return parse_submit(*form, std::move(thread));
    case forms::FormType::Form:
      return parse_request(*form, std::move(thread));
    case forms::FormType::Result:
      if (const forms::Field* accept = form->field("accept")) {
        return SsnStanza{SsnStanza::Completion{std::move(thread), is_true(accept->values)}};
      }
      // A result without accept, such as the acknowledgement of a terminate, ends here.
      return std::nullopt;
  }
  // Each case above returns, so this is reached just for a type that is not listed.
  return std::nullopt;
}

}  // namespace xmpp::xep::ssn
