/*
 * Words the errors that record readers return and applies the two checks that need only one
 * element: no text of its own, and a required attribute present.
 */
#include "xmpp/element_record.hpp"

#include <string>

#include "xmpp/element_text.hpp"

namespace xmpp::record {

base::Error missing_attribute(std::string_view field, std::string_view record) {
  return base::Error("Required attribute field '" + std::string(field) + "' on " +
                     std::string(record) + " element missing.");
}

// Takes the record first and the field second, the reverse of the other two builders; swapped
// arguments would still compile.
base::Error duplicate_child(std::string_view record, std::string_view field) {
  return base::Error(std::string(record) + " element must not have more than one child in field '" +
                     std::string(field) + "'.");
}

base::Error missing_child(std::string_view field, std::string_view record) {
  return base::Error("Missing child field '" + std::string(field) + "' in " + std::string(record) +
                     " element.");
}

base::Error unexpected_text() {
  return base::Error("Unexpected text content");
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

base::Result<void> check_no_text(const Element& element) {
  if (element_text::has_stray_text(element)) return unexpected_text();
  return base::ok();
}

base::Result<std::string_view> required_attr(const Element& element, std::string_view field,
                                             std::string_view record) {
  auto value = element.attr(field);
  if (!value) return missing_attribute(field, record);
  // An attribute that is present but empty passes. The view points into the element, which must
  // outlive it.
  return *value;
}

}  // namespace xmpp::record
