/*
 * Converts a reference element to a Reference and back. Type and uri are required, while the range
 * is optional.
 */
#include "xmpp/xep/0372_references.hpp"

namespace xmpp::xep::references {

base::Result<Reference> Reference::parse(const Element& element) {
  if (!element.is("reference", kNs)) return base::fail("not a reference element");
  auto type = element.attr("type");
  auto uri = element.attr("uri");
  if (!type || !uri) return base::fail("reference without type or uri");
  // The two positions are read independently, so one can be present without the other, and an
  // unreadable one does not refuse the reference.
  return Reference{std::string(*type), std::string(*uri), element.attr_as<std::uint32_t>("begin"),
                   element.attr_as<std::uint32_t>("end")};
}

Element Reference::to_element() const {
  Element out("reference", std::string(kNs));
  if (begin) out.set_attr("begin", std::to_string(*begin));
  if (end) out.set_attr("end", std::to_string(*end));
  out.set_attr("type", type);
  out.set_attr("uri", uri);
  return out;
}

}  // namespace xmpp::xep::references
