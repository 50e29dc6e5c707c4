/*
 * Turns a server's registration answer into one form model and the user's answers back into a
 * stanza. normalize_form picks the data form or the legacy elements and records the choice in
 * form_mode, which build_submission_iq later follows. Inline images take two steps:
 * collect_bob_data gathers them from the answer into a map, then resolve_captchas swaps them into
 * the form, so the map must be filled first. A rejection is turned into text by error_message,
 * which falls back on condition_title.
 */
#include "tessarin_proto/registration.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/base64.hpp"
#include "base/log.hpp"

namespace tessarin_proto::registration {

namespace {

namespace forms = xmpp::xep::data_forms;

constexpr std::string_view kLogTarget = "tessarin_proto::registration";
constexpr std::string_view kMediaElementNs = "urn:xmpp:media-element";
constexpr std::string_view kBobNs = "urn:xmpp:bob";

// One table row serves both directions: name is the element read from the answer and written to
// the submission, while label is only for display. Rows that give no type are plain text.
struct LegacyField {
  std::string_view name;
  std::string_view label;
  IbrFieldType type = IbrFieldType::TextSingle;
};

// The legacy elements this client understands, in the order XEP-0077 lists them.
constexpr std::array<LegacyField, 14> kLegacyFields{{
    {"username", "Username"},
    {"nick", "Nickname"},
    {"password", "Password", IbrFieldType::TextPrivate},
    {"name", "Full Name"},
    {"first", "First Name"},
    {"last", "Last Name"},
    {"email", "Email"},
    {"address", "Address"},
    {"city", "City"},
    {"state", "State"},
    {"zip", "Postal Code"},
    {"phone", "Phone"},
    {"url", "URL"},
    {"date", "Date"},
}};

// The data-form field types in their declaration order, in capitalised words.
constexpr std::array<std::string_view, 10> kFieldTypeTitles{
    "Boolean",   "Fixed",      "Hidden",    "JidMulti",    "JidSingle",
    "ListMulti", "ListSingle", "TextMulti", "TextPrivate", "TextSingle"};

// The stanza error conditions in their declaration order, in capitalised words.
constexpr std::array<std::string_view, 22> kConditionTitles{"BadRequest",
                                                            "Conflict",
                                                            "FeatureNotImplemented",
                                                            "Forbidden",
                                                            "Gone",
                                                            "InternalServerError",
                                                            "ItemNotFound",
                                                            "JidMalformed",
                                                            "NotAcceptable",
                                                            "NotAllowed",
                                                            "NotAuthorized",
                                                            "PolicyViolation",
                                                            "RecipientUnavailable",
                                                            "Redirect",
                                                            "RegistrationRequired",
                                                            "RemoteServerNotFound",
                                                            "RemoteServerTimeout",
                                                            "ResourceConstraint",
                                                            "ServiceUnavailable",
                                                            "SubscriptionRequired",
                                                            "UndefinedCondition",
                                                            "UnexpectedRequest"};

// None marks a type the form model cannot hold, namely boolean, the JID types and the multi-value
// ones; normalize_dataform leaves such fields out.
std::optional<IbrFieldType> kept_type(forms::FieldType type) {
  switch (type) {
    case forms::FieldType::Fixed:
      return IbrFieldType::Fixed;
    case forms::FieldType::Hidden:
      return IbrFieldType::Hidden;
    case forms::FieldType::ListSingle:
      return IbrFieldType::ListSingle;
    case forms::FieldType::TextPrivate:
      return IbrFieldType::TextPrivate;
    case forms::FieldType::TextSingle:
      return IbrFieldType::TextSingle;
    default:
      return std::nullopt;
  }
}

// CaptchaImage exists only in the form model and has no data-form counterpart, so its answer is
// sent as single-line text, whatever type the server gave the field.
forms::FieldType submitted_type(IbrFieldType type) {
  switch (type) {
    case IbrFieldType::TextPrivate:
      return forms::FieldType::TextPrivate;
    case IbrFieldType::Hidden:
      return forms::FieldType::Hidden;
    case IbrFieldType::ListSingle:
      return forms::FieldType::ListSingle;
    case IbrFieldType::Fixed:
      return forms::FieldType::Fixed;
    case IbrFieldType::TextSingle:
    case IbrFieldType::CaptchaImage:
      break;
  }
  return forms::FieldType::TextSingle;
}

// The first media URI (XEP-0221) of the field that is a web or cid: address.
std::optional<std::string> captcha_address(const forms::Field& field) {
  for (const auto& media : field.payloads) {
    if (!media.is("media", kMediaElementNs)) continue;
    // Addresses with another scheme are passed over, and the search continues through the
    // remaining URIs and media elements of the field.
    for (const auto& uri : media.children("uri", kMediaElementNs)) {
      std::string address = uri.text();
      if (address.starts_with("http://") || address.starts_with("https://") ||
          address.starts_with("cid:")) {
        return address;
      }
    }
  }
  return std::nullopt;
}

// Requires field.var to be set, since it is dereferenced unchecked; normalize_dataform rejects
// fields without it before calling.
IbrFormField normalize_field(const forms::Field& field, IbrFieldType type) {
  IbrFormField out;
  out.var = *field.var;
  // An empty label counts as a missing one, so the user sees the field name instead of a blank.
  out.label = field.label && !field.label->empty() ? *field.label : out.var;
  out.captcha_url = captcha_address(field);
  // A usable image address overrides the declared type, which is not kept anywhere else.
  out.field_type = out.captcha_url ? IbrFieldType::CaptchaImage : type;
  out.required = field.required;
  // The model holds a single value, so further values of the field are dropped.
  if (!field.values.empty()) out.value = field.values.front();
  for (const auto& option : field.options) {
    out.options.push_back({option.value, option.label.value_or(option.value)});
  }
  return out;
}

// The "data:" address of one Bits of Binary element, or why it cannot be read.
base::Result<std::string> read_bob(const xmpp::Element& data) {
  // A missing max-age is accepted, but one that is not an unsigned number, such as "abc", rejects
  // the element. The number itself is not used.
  if (auto max_age = data.attr("max-age"); max_age && !data.attr_as<std::uint64_t>("max-age")) {
    return base::fail("invalid max-age '" + std::string(*max_age) + "'");
  }
  std::string content = data.text();
  // Base64 text inside XML may be wrapped over several lines, so white space is removed before
  // decoding. Encoding the bytes again below gives an address without breaks.
  std::erase_if(content, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  auto bytes = base::base64::decode(content);
  if (!bytes) return base::fail("invalid base64 content");
  const std::string type(data.attr("type").value_or("application/octet-stream"));
  return "data:" + type + ";base64," + base::base64::encode(*bytes);
}

// Searches from the end, so the last of several fields with the same name decides. The pointer
// refers into form.fields and is valid only while that vector is unchanged.
const IbrFormField* last_field(const IbrFormData& form, std::string_view var) {
  auto it = std::find_if(form.fields.rbegin(), form.fields.rend(),
                         [&](const IbrFormField& f) { return f.var == var; });
  return it == form.fields.rend() ? nullptr : &*it;
}

// Each pair becomes its own field, in the order given, and repeated names are not merged. A name
// the form does not have is still sent, as single-line text. Required fields without a pair are
// not checked here.
xmpp::Element dataform_submission(const IbrFormData& form,
                                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  forms::DataForm submission;
  submission.type = forms::FormType::Submit;
  for (const auto& [name, value] : pairs) {
    const IbrFormField* field = last_field(form, name);
    submission.fields.push_back(
        forms::Field{.var = name,
                     .type = submitted_type(field ? field->field_type : IbrFieldType::TextSingle),
                     .values = {value}});
  }
  return submission.to_element();
}

void append_legacy_submission(xmpp::Element& query,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  // One slot per row of kLegacyFields puts the output in table order, whatever the order of the
  // pairs: email followed by username fills slots 6 and 0, so username is written first. A
  // repeated name overwrites its slot, and the last value wins.
  std::array<std::optional<std::string>, kLegacyFields.size()> values;
  for (const auto& [name, value] : pairs) {
    auto it = std::ranges::find(kLegacyFields, name, &LegacyField::name);
    if (it == kLegacyFields.end()) {
      base::log::debug(kLogTarget, "ignoring unknown field on submit: {}", name);
      continue;
    }
    values[static_cast<std::size_t>(it - kLegacyFields.begin())] = value;
  }
  for (std::size_t i = 0; i < kLegacyFields.size(); ++i) {
    // Only an unfilled slot is skipped; a pair with an empty value still produces its element.
    if (!values[i]) continue;
    query.append(xmpp::Element(std::string(kLegacyFields[i].name), std::string(kRegisterNs))
                     .append_text(*values[i]));
  }
}

}  // namespace

base::Result<IbrFormData> normalize_dataform(const forms::DataForm& form, std::string_view server) {
  IbrFormData out;
  out.server = std::string(server);
  out.form_mode = IbrFormMode::DataForm;
  for (const auto& field : form.fields) {
    // Tested before the type, so even a field that would be dropped fails the whole form when it
    // has no name.
    if (!field.var) return base::fail("form field missing var attribute");
    auto type = kept_type(field.type);
    if (!type) {
      // The enum value is the index, so kFieldTypeTitles must keep the order and length of
      // forms::FieldType; a type without a title would read past the end.
      base::log::debug(kLogTarget, "ignoring unknown field type: {}",
                       kFieldTypeTitles[static_cast<std::size_t>(field.type)]);
      continue;
    }
    out.fields.push_back(normalize_field(field, *type));
  }
  if (!form.instructions.empty()) {
    std::string instructions;
    for (const auto& line : form.instructions) {
      // The break goes in only once there is text: "A", "", "B" gives A, a blank line and B, while
      // empty lines at the start vanish. Without any lines, instructions stays unset.
      if (!instructions.empty()) instructions += '\n';
      instructions += line;
    }
    out.instructions = std::move(instructions);
  }
  return out;
}

// Fields follow the order of kLegacyFields, not that of the query, and elements outside the table
// are not reported. Legacy elements carry no required flag, so each one present is marked
// required.
IbrFormData normalize_legacy(const xmpp::Element& query, std::string_view server) {
  IbrFormData out;
  out.server = std::string(server);
  out.form_mode = IbrFormMode::Legacy;
  out.instructions = query.child_text("instructions", kRegisterNs);
  for (const auto& legacy : kLegacyFields) {
    auto value = query.child_text(legacy.name, kRegisterNs);
    if (!value) continue;
    out.fields.push_back(IbrFormField{.var = std::string(legacy.name),
                                      .label = std::string(legacy.label),
                                      .field_type = legacy.type,
                                      .required = true,
                                      .value = std::move(*value)});
  }
  return out;
}

base::Result<IbrFormData> normalize_form(const xmpp::Element& payload, std::string_view server) {
  if (!payload.is("query", kRegisterNs)) return base::fail("unrecognized IBR form response");
  if (const auto* x = payload.child("x", forms::kNs)) {
    // A data form that does not parse falls through to the legacy elements. One that parses but
    // fails normalization returns its error, with no fallback.
    if (auto form = forms::DataForm::parse(*x)) {
      return normalize_dataform(*form, server).context("form normalization failed");
    }
  }
  return normalize_legacy(payload, server);
}

// Visits a child before its descendants, in document order, which is what lets a later element
// replace an earlier one. The starting element itself is not examined.
void collect_bob_data(const xmpp::Element& element, BobData& bob) {
  for (const auto& child : element.children()) {
    if (auto cid = child.attr("cid"); cid && child.is("data", kBobNs)) {
      if (auto address = read_bob(child)) {
        bob.insert_or_assign(std::string(*cid), std::move(*address));
      } else {
        // A failed element is logged and skipped, so an earlier entry with the same content id
        // remains.
        base::log::warn(kLogTarget, "IBR: inline Bob parse failed for {}: {}", *cid,
                        address.error().to_string());
      }
    }
    collect_bob_data(child, bob);
  }
}

void resolve_captchas(IbrFormData& form, const BobData& bob) {
  for (auto& field : form.fields) {
    if (!field.captcha_url || !field.captcha_url->starts_with("cid:")) continue;
    // Drops the four characters of "cid:", so "cid:abc" is looked up as "abc", the form in which
    // collect_bob_data stores its keys.
    const std::string_view cid = std::string_view(*field.captcha_url).substr(4);
    if (auto it = bob.find(cid); it != bob.end()) {
      // cid is a view into captcha_url, so it must be logged before the assignment below replaces
      // that string.
      base::log::debug(kLogTarget, "IBR: resolved inline Bob data for captcha {}", cid);
      field.captcha_url = it->second;
    } else {
      base::log::warn(kLogTarget, "IBR: no inline Bob data for {}; captcha unavailable", cid);
    }
  }
}

// List choices and CAPTCHA answers count as enterable; a form without fields gives false.
bool has_enterable_fields(const IbrFormData& form) {
  return std::ranges::any_of(form.fields, [](const IbrFormField& f) {
    return f.field_type != IbrFieldType::Hidden && f.field_type != IbrFieldType::Fixed;
  });
}

// Fields from normalize_legacy always qualify, being required, of a text type and without an
// image. Data-form fields qualify only if the server marked them required.
bool is_carryover(std::string_view var, const IbrFormData& form) {
  return std::ranges::any_of(form.fields, [&](const IbrFormField& f) {
    return f.var == var && f.required && !f.captcha_url &&
           (f.field_type == IbrFieldType::TextSingle || f.field_type == IbrFieldType::TextPrivate);
  });
}

xmpp::Element build_submission_iq(const IbrFormData& form,
                                  const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::string id) {
  xmpp::Element query("query", std::string(kRegisterNs));
  // Both shapes go inside the same query element; only its content differs.
  if (form.form_mode == IbrFormMode::DataForm) {
    query.append(dataform_submission(form, pairs));
  } else {
    append_legacy_submission(query, pairs);
  }
  return xmpp::make_iq(xmpp::IqType::Set, std::move(id)).append(std::move(query));
}

// Text from the server takes precedence: the first one that is not empty is used, whatever its
// language. The fixed phrases apply only when there is none, and other conditions show their
// title, as in "Registration error: Forbidden".
std::string error_message(const xmpp::StanzaError& error) {
  for (const auto& [lang, text] : error.texts) {
    if (!text.empty()) return text;
  }
  switch (error.condition) {
    case xmpp::StanzaErrorCondition::Conflict:
      return "Username already taken";
    case xmpp::StanzaErrorCondition::NotAcceptable:
      return "Please check the form and try again";
    case xmpp::StanzaErrorCondition::NotAllowed:
      return "The server rejected this registration";
    case xmpp::StanzaErrorCondition::RegistrationRequired:
      return "Registration is required";
    default:
      return "Registration error: " + condition_title(error);
  }
}

std::string condition_title(const xmpp::StanzaError& error) {
  // Indexed by the enum value, so kConditionTitles must match the order and length of
  // xmpp::StanzaErrorCondition.
  std::string title(kConditionTitles[static_cast<std::size_t>(error.condition)]);
  // The address follows without a space, as in "Gone(x)" for the new address x.
  if (!error.new_address.empty()) title += "(" + error.new_address + ")";
  return title;
}

}  // namespace tessarin_proto::registration
