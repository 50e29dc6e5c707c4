/*
 * Converts data forms between their XML element and the DataForm record. parse() checks the outer
 * element and collects its children, leaving each field to parse_field(); the first error ends the
 * whole parse. to_element() goes the other way through field_element(), and both directions share
 * the two word tables for the type attributes.
 */
#include "xmpp/xep/0004_data_forms.hpp"

#include <algorithm>

namespace xmpp::xep::data_forms {

namespace {

// Words stand in the order of the enumerators: "result" has index 2, as FormType::Result does. A
// new enumerator needs its word at the same place in the list and a larger table size.
constexpr WordTable<FormType, 4> kFormTypes{{"cancel", "form", "result", "submit"}};
constexpr WordTable<FieldType, 10> kFieldTypes{{"boolean", "fixed", "hidden", "jid-multi",
                                                "jid-single", "list-multi", "list-single",
                                                "text-multi", "text-private", "text-single"}};

std::optional<std::string> optional_attr(const Element& e, std::string_view name) {
  if (auto value = e.attr(name)) return std::string(*value);
  return std::nullopt;
}

Element text_element(std::string_view name, std::string_view text) {
  return Element(std::string(name), std::string(kNs)).append_text(text);
}

// Accepts the children in any order. Values and options add up, a repeated desc replaces the
// earlier one, and unknown names within the form namespace are ignored.
base::Result<Field> parse_field(const Element& f) {
  Field field;
  field.var = optional_attr(f, "var");
  if (auto type = f.attr("type")) {
    // The unknown word itself is not kept: a field of type "telepathy" is written back as
    // "text-single".
    field.type = kFieldTypes.find(*type).value_or(FieldType::TextSingle);
  }
  field.label = optional_attr(f, "label");
  for (const auto& child : f.children()) {
    // Tested before the names, so that a <value/> of another namespace is kept as a payload and
    // not mistaken for a value of the field.
    if (child.ns() != kNs) {
      field.payloads.push_back(child);
    } else if (child.name() == "desc") {
      field.desc = child.text();
    } else if (child.name() == "required") {
      field.required = true;
    } else if (child.name() == "value") {
      field.values.push_back(child.text());
    } else if (child.name() == "option") {
      auto value = child.child_text("value", kNs);
      if (!value) return base::fail("data form option has no value");
      field.options.push_back({optional_attr(child, "label"), std::move(*value)});
    }
  }
  return field;
}

// Writes the parts in a fixed order, so order is kept within values, options and payloads but not
// between them. The type is written even if the parsed field had none.
Element field_element(const Field& field) {
  Element f("field", std::string(kNs));
  if (field.var) f.set_attr("var", *field.var);
  f.set_attr("type", std::string(kFieldTypes.word(field.type)));
  if (field.label) f.set_attr("label", *field.label);
  if (field.desc) f.append(text_element("desc", *field.desc));
  if (field.required) f.append(Element("required", std::string(kNs)));
  for (const auto& value : field.values) f.append(text_element("value", value));
  for (const auto& option : field.options) {
    Element o("option", std::string(kNs));
    if (option.label) o.set_attr("label", *option.label);
    f.append(std::move(o).append(text_element("value", option.value)));
  }
  for (const auto& payload : field.payloads) f.append(payload);
  return f;
}

}  // namespace

std::string_view type_name(FormType type) {
  return kFormTypes.word(type);
}
std::string_view type_name(FieldType type) {
  return kFieldTypes.word(type);
}

DataForm DataForm::with_form_type(FormType type, std::string form_type) {
  DataForm form;
  form.type = type;
  form.fields.push_back(Field{.var = std::string(kFormTypeVar),
                              .type = FieldType::Hidden,
                              .values = {std::move(form_type)}});
  return form;
}

base::Result<DataForm> DataForm::parse(const Element& x) {
  if (!x.is("x", kNs)) return base::fail("not a data form: <" + x.name() + "> in " + x.ns());
  auto type_word = x.attr("type");
  if (!type_word) return base::fail("data form has no type");
  auto type = kFormTypes.find(*type_word);
  if (!type) return base::fail("unknown data form type: " + std::string(*type_word));
  DataForm form;
  form.type = *type;
  for (const auto& child : x.children()) {
    // Foreign children are dropped here, while inside a field they are kept. <reported/> and
    // <item/> pass this test but match no name below, so their fields do not end up in the form.
    if (child.ns() != kNs) continue;
    if (child.name() == "title") {
      form.title = child.text();
    } else if (child.name() == "instructions") {
      form.instructions.push_back(child.text());
    } else if (child.name() == "field") {
      auto field = parse_field(child);
      if (!field) return field.error();
      form.fields.push_back(std::move(*field));
    }
  }
  return form;
}

Element DataForm::to_element() const {
  Element x("x", std::string(kNs));
  x.set_attr("type", std::string(kFormTypes.word(type)));
  if (title) x.append(text_element("title", *title));
  for (const auto& line : instructions) x.append(text_element("instructions", line));
  for (const auto& field : fields) x.append(field_element(field));
  return x;
}

const Field* DataForm::field(std::string_view var) const {
  // An empty optional never equals a string, so a field without var is not found, not even by "".
  // The pointer returned leads into `fields` and is invalid once that vector grows or the form is
  // gone.
  auto it =
      std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.var == var; });
  return it == fields.end() ? nullptr : &*it;
}

std::optional<std::string_view> DataForm::form_type() const {
  const Field* f = field(kFormTypeVar);
  if (!f || f->values.empty()) return std::nullopt;
  // A view of the string stored in the field, valid only while the form lives and that value is
  // unchanged.
  return f->values.front();
}

}  // namespace xmpp::xep::data_forms
