#pragma once

// In-band registration (XEP-0077) forms: the server's answer, in either of its two shapes (a
// data form, XEP-0004, or the legacy fixed elements), becomes one form model for the user
// interface; CAPTCHA images sent inline as Bits of Binary (XEP-0231) are resolved into data:
// addresses; the user's answers become the submission IQ of the matching shape; and a
// rejection becomes a text for the user. Pure: no input or output, no shared state.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tessarin_proto/registration_form.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0004_data_forms.hpp"

namespace tessarin_proto::registration {

inline constexpr std::string_view kRegisterNs = "jabber:iq:register";

// The user's answer to one form: (field name, value) pairs in the order the user interface
// produced them.
struct IbrSubmission {
  std::vector<std::pair<std::string, std::string>> fields;
};

// Inline Bits of Binary found in an answer: content id -> "data:" address.
using BobData = std::map<std::string, std::string, std::less<>>;

// The form of a data-form answer. Fails with "form field missing var attribute".
base::Result<IbrFormData> normalize_dataform(const xmpp::xep::data_forms::DataForm& form,
                                             std::string_view server);
// The form of a legacy answer: the <query/> element with its fixed elements.
IbrFormData normalize_legacy(const xmpp::Element& query, std::string_view server);
// The form of a <query xmlns='jabber:iq:register'/> payload: its data form when it carries one
// that reads, else its legacy elements. Fails with "unrecognized IBR form response" for any
// other element, and with the error of normalize_dataform in the context "form normalization
// failed".
base::Result<IbrFormData> normalize_form(const xmpp::Element& payload, std::string_view server);

// Adds every Bits of Binary element found anywhere below `element`; a later one with the same
// content id replaces an earlier one.
void collect_bob_data(const xmpp::Element& element, BobData& bob);
// Replaces the cid: addresses of CAPTCHA fields by the inline data found for them.
void resolve_captchas(IbrFormData& form, const BobData& bob);

// At least one field is neither hidden nor fixed.
bool has_enterable_fields(const IbrFormData& form);
// The form has a required text field of that name without a CAPTCHA image: its value is kept
// for the fresh form that follows a rejection.
bool is_carryover(std::string_view var, const IbrFormData& form);

// The <iq type='set'/> that submits the pairs, shaped after the form's mode.
xmpp::Element build_submission_iq(const IbrFormData& form,
                                  const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::string id);

// The text shown to the user after the server rejected a submission.
std::string error_message(const xmpp::StanzaError& error);
// The defined condition in capitalised words ("NotAllowed"); gone and redirect add their new
// address in parentheses when they carry one.
std::string condition_title(const xmpp::StanzaError& error);

}  // namespace tessarin_proto::registration
