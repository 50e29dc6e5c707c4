#pragma once

// The rules every extension element record of this library follows when it is read from an
// element tree. A read has three outcomes: the record; a mismatch, when the element has
// another name or namespace (the element is handed back unchanged); or an error worded in one
// of four fixed patterns. Reading is lenient otherwise: attributes the record does not list
// (xml:lang among them) are ignored, child elements it does not list are skipped with
// everything inside them, and text made only of spaces, tabs, carriage returns and line feeds
// is ignored. An error inside a child is the error of the whole element.

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::record {

// The element was not the record's: it comes back as it was.
struct Mismatch {
  Element element;
  bool operator==(const Mismatch&) const = default;
};

template <class T>
using Read = std::variant<T, Mismatch, base::Error>;

// "Required attribute field 'id' on ApplyTo element missing."
base::Error missing_attribute(std::string_view field, std::string_view record);
// "ApplyTo element must not have more than one child in field 'external'."
base::Error duplicate_child(std::string_view record, std::string_view field);
// "Missing child field 'external' in ApplyTo element."
base::Error missing_child(std::string_view field, std::string_view record);
// "Unexpected text content"
base::Error unexpected_text();

// Fails with unexpected_text() when the element's own text holds anything but white space.
base::Result<void> check_no_text(const Element& element);
// The value of a required attribute without namespace, or the missing-attribute error.
base::Result<std::string_view> required_attr(const Element& element, std::string_view field,
                                             std::string_view record);

// Whether a text node holds only spaces, tabs, carriage returns and line feeds.
bool is_blank(std::string_view text);

// Walks the element's child nodes in document order: text that is not blank fails with
// unexpected_text(), each child element goes to `on_child` (giving a base::Result<void>), and
// the first failure ends the walk.
template <class F>
base::Result<void> walk_children(const Element& element, F&& on_child) {
  for (const auto& node : element.nodes()) {
    if (const std::string* text = node.text()) {
      if (!is_blank(*text)) return unexpected_text();
    } else if (base::Result<void> done = on_child(*node.element()); !done) {
      return done;
    }
  }
  return base::ok();
}

// Reads `element` with `read` (a function of the const element giving a base::Result<T>)
// when it has the record's name and namespace; hands it back as a mismatch otherwise.
template <class T, class F>
Read<T> read_as(Element element, std::string_view name, std::string_view ns, F&& read) {
  if (!element.is(name, ns)) return Mismatch{std::move(element)};
  base::Result<T> value = std::forward<F>(read)(std::as_const(element));
  if (!value) return std::move(value.error());
  return std::move(*value);
}

// The record of a read, or nothing for a mismatch or an error.
template <class T>
std::optional<T> value_of(Read<T>&& read) {
  if (auto* value = std::get_if<T>(&read)) return std::move(*value);
  return std::nullopt;
}

}  // namespace xmpp::record
