#pragma once

// The XML element tree of the XMPP library: a value type with a name, a namespace, ordered
// attributes and ordered child nodes (elements and text, so mixed content keeps its order).
//
// Namespaces are resolved: every element carries its namespace URI, prefixes are not kept.
// Attribute names are local names; an attribute in the XML namespace is named "xml:lang"
// (or "xml:..."), one in any other namespace "{uri}local". Serialisation declares a default
// namespace wherever it changes from the parent's.

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace xmpp {

class Node;
class ElementRange;

struct Attribute {
  std::string name;
  std::string value;
  bool operator==(const Attribute&) const = default;
};

struct SerializeOptions {
  // The default namespace in scope where the element is written: a top-level stanza written
  // into a jabber:client stream passes ns::kClient and gets no xmlns of its own.
  std::string_view default_ns;
};

class Element {
 public:
  Element();
  Element(std::string name, std::string ns);
  // With attributes whose names are distinct (as a parser guarantees; set_attr checks).
  Element(std::string name, std::string ns, std::vector<Attribute> attrs);
  Element(const Element&);
  Element(Element&&) noexcept;
  Element& operator=(const Element&);
  Element& operator=(Element&&) noexcept;
  ~Element();

  // Parses one XML document holding one element (stored XML, tests). The same restrictions
  // as on a stream hold: no DTD, entity declaration, processing instruction or comment.
  static base::Result<Element> parse(std::string_view xml);

  const std::string& name() const { return name_; }
  const std::string& ns() const { return ns_; }
  bool is(std::string_view name, std::string_view ns) const { return name_ == name && ns_ == ns; }

  // Attributes, in document (or insertion) order.
  const std::vector<Attribute>& attrs() const { return attrs_; }
  // The attribute's value, or nothing when the element has no such attribute.
  std::optional<std::string_view> attr(std::string_view name) const;
  // The attribute's value read as an integer (decimal, the whole value) or as an XML Schema
  // boolean ("true", "1", "false", "0"); nothing when absent or not of that form.
  template <class T>
  requires std::integral<T> std::optional<T> attr_as(std::string_view name)
  const;
  // Sets an attribute, replacing the value of an existing one in its place.
  Element& set_attr(std::string name, std::string value) &;
  Element&& set_attr(std::string name, std::string value) &&;
  // Removes an attribute; false when there was none.
  bool remove_attr(std::string_view name);

  // Child nodes in order: elements and text.
  const std::vector<Node>& nodes() const { return nodes_; }
  std::vector<Node>& nodes() { return nodes_; }
  // Child elements, all of them or those with this name and namespace.
  ElementRange children() const;
  ElementRange children(std::string_view name, std::string_view ns) const;
  // Child elements with this local name, in any namespace.
  ElementRange children_named(std::string_view name) const;
  // The first child element with this name and namespace, or nullptr.
  const Element* child(std::string_view name, std::string_view ns) const;
  Element* child(std::string_view name, std::string_view ns);
  bool has_child(std::string_view name, std::string_view ns) const {
    return child(name, ns) != nullptr;
  }
  // The text of the first child element with this name and namespace, or nothing.
  std::optional<std::string> child_text(std::string_view name, std::string_view ns) const;
  // The element's own text: its text children joined, without the text of child elements.
  std::string text() const;

  // Builders: `Element("message", ns::kClient).set_attr("to", x).append(body)`.
  Element& append(Element child) &;
  Element&& append(Element child) &&;
  // Appends text, merged with a text node that ends the children.
  Element& append_text(std::string_view text) &;
  Element&& append_text(std::string_view text) &&;
  // The element as XML text. Text and attribute values are escaped; characters that XML 1.0
  // cannot carry (control characters, invalid UTF-8) are written as U+FFFD.
  std::string to_string(const SerializeOptions& options = {}) const;
  // Appends the XML text to `out`.
  void write(std::string& out, const SerializeOptions& options = {}) const;

  bool operator==(const Element& other) const;

 private:
  std::string name_;
  std::string ns_;
  std::vector<Attribute> attrs_;
  std::vector<Node> nodes_;
};

// One child node: an element or a run of text.
class Node {
 public:
  explicit Node(Element element) : value_(std::move(element)) {}
  explicit Node(std::string text) : value_(std::move(text)) {}

  bool is_element() const { return value_.index() == 0; }
  bool is_text() const { return value_.index() == 1; }
  // The element or the text, or nullptr when the node is of the other kind.
  const Element* element() const { return std::get_if<Element>(&value_); }
  Element* element() { return std::get_if<Element>(&value_); }
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  std::string* text() { return std::get_if<std::string>(&value_); }

  bool operator==(const Node&) const = default;

 private:
  std::variant<Element, std::string> value_;
};

// Appends `text` escaped as Element::write escapes it: for character data, or for an attribute
// value written between double quotes.
void append_escaped(std::string& out, std::string_view text, bool attribute);

// A forward range over the child elements of one element that match a name and namespace
// filter (either may be left open).
class ElementRange {
 public:
  struct Filter {
    std::optional<std::string_view> name;
    std::optional<std::string_view> ns;
    bool matches(const Element& e) const {
      return (!name || e.name() == *name) && (!ns || e.ns() == *ns);
    }
  };

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = const Element*;
    using reference = const Element&;

    iterator() = default;
    reference operator*() const { return *pos_->element(); }
    pointer operator->() const { return pos_->element(); }
    iterator& operator++() {
      ++pos_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }

   private:
    friend class ElementRange;
    iterator(const Node* pos, const Node* end, Filter filter)
        : pos_(pos), end_(end), filter_(filter) {
      skip();
    }
    void skip() {
      while (pos_ != end_ && !(pos_->is_element() && filter_.matches(*pos_->element()))) ++pos_;
    }
    const Node* pos_ = nullptr;
    const Node* end_ = nullptr;
    Filter filter_;
  };

  ElementRange(const std::vector<Node>& nodes, Filter filter)
      : first_(nodes.data()), last_(nodes.data() + nodes.size()), filter_(filter) {}

  // Iterators stay valid as long as the element's children are not changed.
  iterator begin() const { return iterator(first_, last_, filter_); }
  iterator end() const { return iterator(last_, last_, filter_); }
  bool empty() const { return begin() == end(); }
  // The first matching element, or nullptr.
  const Element* first() const { return empty() ? nullptr : &*begin(); }

 private:
  const Node* first_;
  const Node* last_;
  Filter filter_;
};

inline ElementRange Element::children() const {
  return ElementRange(nodes_, {});
}
inline ElementRange Element::children(std::string_view name, std::string_view ns) const {
  return ElementRange(nodes_, {name, ns});
}
inline ElementRange Element::children_named(std::string_view name) const {
  return ElementRange(nodes_, {name, std::nullopt});
}

// The wire words of an enumeration whose values count up from 0 in declaration order, for
// reading and writing attribute values and element names.
template <class E, std::size_t N>
struct WordTable {
  std::array<std::string_view, N> words;
  constexpr std::string_view word(E e) const { return words[static_cast<std::size_t>(e)]; }
  constexpr std::optional<E> find(std::string_view w) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (words[i] == w) return static_cast<E>(i);
    }
    return std::nullopt;
  }
};

namespace detail {
// "true"/"1" and "false"/"0", the lexical forms of an XML Schema boolean.
std::optional<bool> parse_xs_boolean(std::string_view text);
}  // namespace detail

template <class T>
requires std::integral<T> std::optional<T> Element::attr_as(std::string_view name)
const {
  auto value = attr(name);
  if (!value) return std::nullopt;
  if constexpr (std::same_as<T, bool>) {
    return detail::parse_xs_boolean(*value);
  } else {
    T out{};
    const char* end = value->data() + value->size();
    auto [ptr, ec] = std::from_chars(value->data(), end, out);
    if (ec != std::errc() || ptr != end || value->empty()) return std::nullopt;
    return out;
  }
}

}  // namespace xmpp

// Iterators point into the element, not into the range object. (The primary template comes with
// <string_view>.)
template <>
inline constexpr bool std::ranges::enable_borrowed_range<xmpp::ElementRange> = true;
