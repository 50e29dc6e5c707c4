/*
 * Looks up, edits and compares the parts of an XML element tree and turns a tree into XML text.
 * Serialising goes from to_string through write into write_element, which recurses into child
 * elements and hands each one its parent's namespace as the default in force. Text and attribute
 * values pass through escape, which append_escaped offers to other callers. Views and pointers
 * from the lookups refer into the tree, so changing the same attributes or children can invalidate
 * them.
 */
#include "xmpp/element.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace xmpp {

// Defaulted here because Node holds an Element by value and is therefore incomplete inside the
// class; managing nodes_ needs the complete type.
Element::Element() = default;
Element::Element(std::string name, std::string ns) : name_(std::move(name)), ns_(std::move(ns)) {}
Element::Element(std::string name, std::string ns, std::vector<Attribute> attrs)
    : name_(std::move(name)), ns_(std::move(ns)), attrs_(std::move(attrs)) {}
Element::Element(const Element&) = default;
Element::Element(Element&&) noexcept = default;
Element& Element::operator=(const Element&) = default;
Element& Element::operator=(Element&&) noexcept = default;
Element::~Element() = default;

bool Element::operator==(const Element& other) const {
  // Order counts: the same attributes in another order, or the same text split over two nodes,
  // compare unequal.
  return name_ == other.name_ && ns_ == other.ns_ && attrs_ == other.attrs_ &&
         nodes_ == other.nodes_;
}

std::optional<std::string_view> Element::attr(std::string_view name) const {
  for (const auto& a : attrs_) {
    if (a.name == name) return std::string_view(a.value);
  }
  return std::nullopt;
}

Element& Element::set_attr(std::string name, std::string value) & {
  auto it =
      std::find_if(attrs_.begin(), attrs_.end(), [&](const auto& a) { return a.name == name; });
  if (it != attrs_.end()) {
    it->value = std::move(value);
  } else {
    attrs_.push_back({std::move(name), std::move(value)});
  }
  return *this;
}
Element&& Element::set_attr(std::string name, std::string value) && {
  // Inside the method *this is an lvalue, so this calls the & overload, not itself. The result
  // refers to the temporary and must be moved into a value within the same expression.
  return std::move(set_attr(std::move(name), std::move(value)));
}

bool Element::remove_attr(std::string_view name) {
  return std::erase_if(attrs_, [&](const auto& a) { return a.name == name; }) > 0;
}

const Element* Element::child(std::string_view name, std::string_view ns) const {
  return children(name, ns).first();
}
Element* Element::child(std::string_view name, std::string_view ns) {
  // Walks nodes_ itself because ElementRange yields const elements.
  for (auto& node : nodes_) {
    if (auto* e = node.element(); e && e->is(name, ns)) return e;
  }
  return nullptr;
}

std::optional<std::string> Element::child_text(std::string_view name, std::string_view ns) const {
  const Element* c = child(name, ns);
  // A missing child gives nothing, while a child without text gives an empty string.
  if (!c) return std::nullopt;
  return c->text();
}

std::string Element::text() const {
  std::string out;
  for (const auto& node : nodes_) {
    if (const auto* t = node.text()) out += *t;
  }
  return out;
}

Element& Element::append(Element child) & {
  nodes_.emplace_back(std::move(child));
  return *this;
}
Element&& Element::append(Element child) && {
  return std::move(append(std::move(child)));
}

Element& Element::append_text(std::string_view text) & {
  if (text.empty()) return *this;
  // Growing the last text node keeps adjacent text together, so "a" then "b" equals a single "ab".
  if (!nodes_.empty() && nodes_.back().is_text()) {
    nodes_.back().text()->append(text);
  } else {
    nodes_.emplace_back(std::string(text));
  }
  return *this;
}
Element&& Element::append_text(std::string_view text) && {
  return std::move(append_text(text));
}

namespace detail {
std::optional<bool> parse_xs_boolean(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}
}  // namespace detail

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends `s` escaped for character data, or for an attribute value delimited by '"'.
void escape(std::string_view s, bool attribute, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII is copied in one stretch. For "ab&c" the first pass copies "ab", writes the
    // escaped ampersand and moves i to 3; the second copies "c" and leaves the loop.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>' || c == '"') break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    i = run;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Input bytes consumed by this step. It stays 1 for a replaced byte, so decoding resumes at
    // the very next byte.
    std::size_t len = 1;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      // A parser turns a literal carriage return into a newline even in text, so both modes write
      // a reference.
      case '\r':
        out += "&#13;";
        break;
      // A parser normalises literal tabs and newlines in attribute values to spaces.
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      default: {
        // Control characters, malformed UTF-8, U+FFFE and U+FFFF cannot appear in XML.
        base::Scalar scalar = c < 0x80 ? base::Scalar{c, 1} : base::decode_scalar(s.substr(i));
        if (scalar.length > 1 && scalar.value != 0xFFFE && scalar.value != 0xFFFF) {
          len = scalar.length;
          out.append(s.substr(i, len));
        } else {
          out += kReplacement;
        }
      }
    }
    i += len;
  }
}

void write_element(const Element& e, std::string_view default_ns, std::string& out) {
  out += '<';
  out += e.name();
  if (e.ns() != default_ns) {
    out += " xmlns=\"";
    escape(e.ns(), true, out);
    out += '"';
  }
  // Attributes in a namespace other than XML's get a prefix declared on this element.
  std::vector<std::string_view> prefixed;
  for (const auto& a : e.attrs()) {
    std::string_view name = a.name;
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;  // declarations come from ns()
    out += ' ';
    // "{uri}local": a local name holds no "}", a namespace name may, so the last one closes it.
    if (name.starts_with('{') && name.rfind('}') != std::string_view::npos) {
      // In "{urn:a}b}kind" the last brace is at 8, giving the namespace "urn:a}b" and the local
      // name "kind".
      std::size_t close = name.rfind('}');
      std::string_view uri = name.substr(1, close - 1);
      auto it = std::find(prefixed.begin(), prefixed.end(), uri);
      // The prefix number is the namespace's index in prefixed, or the list's size for a new one.
      // It is taken before push_back, which can invalidate the iterator.
      std::string prefix = "ns" + std::to_string(it - prefixed.begin());
      if (it == prefixed.end()) {
        prefixed.push_back(uri);
        out += "xmlns:" + prefix + "=\"";
        escape(uri, true, out);
        out += "\" ";
      }
      out += prefix + ':';
      escape(name.substr(close + 1), true, out);
    } else {
      out += name;
    }
    out += "=\"";
    escape(a.value, true, out);
    out += '"';
  }
  if (e.nodes().empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const auto& node : e.nodes()) {
    if (const auto* child = node.element()) {
      write_element(*child, e.ns(), out);
    } else {
      escape(*node.text(), false, out);
    }
  }
  out += "</";
  out += e.name();
  out += '>';
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  escape(text, attribute, out);
}

void Element::write(std::string& out, const SerializeOptions& options) const {
  // The option matters for the top element only; deeper ones compare with their parent.
  write_element(*this, options.default_ns, out);
}

std::string Element::to_string(const SerializeOptions& options) const {
  std::string out;
  write(out, options);
  return out;
}

}  // namespace xmpp
