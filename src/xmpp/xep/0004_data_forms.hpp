#pragma once

// XEP-0004: Data Forms (sections 3.1 to 3.3): the form record with its fields, read from and
// written to <x xmlns='jabber:x:data'/>. The FORM_TYPE convention is that of XEP-0068.
// Multi-item results (<reported/> and <item/>) are not read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::data_forms {

inline constexpr std::string_view kNs = "jabber:x:data";
// The name of the hidden field that names the form's type (XEP-0068).
inline constexpr std::string_view kFormTypeVar = "FORM_TYPE";

enum class FormType : std::uint8_t { Cancel, Form, Result, Submit };
enum class FieldType : std::uint8_t {
  Boolean,
  Fixed,
  Hidden,
  JidMulti,
  JidSingle,
  ListMulti,
  ListSingle,
  TextMulti,
  TextPrivate,
  TextSingle
};

// The wire words: "cancel", "form", ...; "boolean", "fixed", "hidden", "jid-multi", ...
std::string_view type_name(FormType type);
std::string_view type_name(FieldType type);

struct Option {
  std::optional<std::string> label;
  std::string value;
  bool operator==(const Option&) const = default;
};

struct Field {
  // Every field but a fixed one should have a var; whether one is required is the using
  // protocol's decision, so a missing var is no parse error.
  std::optional<std::string> var;
  // A missing or unknown type reads as text-single, as section 3.3 asks.
  FieldType type = FieldType::TextSingle;
  std::optional<std::string> label;
  std::optional<std::string> desc;
  bool required = false;
  std::vector<std::string> values;
  std::vector<Option> options;
  // Child elements of other namespaces (media elements, validation), in order.
  std::vector<Element> payloads;

  bool operator==(const Field&) const = default;
};

struct DataForm {
  FormType type = FormType::Form;
  std::optional<std::string> title;
  std::vector<std::string> instructions;
  std::vector<Field> fields;

  // A form of this type whose first field is the hidden FORM_TYPE with this value.
  static DataForm with_form_type(FormType type, std::string form_type);

  // Reads <x xmlns='jabber:x:data'/>. Fails on another element, a missing or unknown form
  // type and an option without value.
  static base::Result<DataForm> parse(const Element& x);
  Element to_element() const;

  // The first field with this var, or nullptr.
  const Field* field(std::string_view var) const;
  // The first value of the FORM_TYPE field, when the form has one with a value.
  std::optional<std::string_view> form_type() const;

  bool operator==(const DataForm&) const = default;
};

}  // namespace xmpp::xep::data_forms
