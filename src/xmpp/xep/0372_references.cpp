#include "xmpp/xep/0372_references.hpp"

namespace xmpp::xep::references {

base::Result<Reference> Reference::parse(const Element& element) {
  if (!element.is("reference", kNs)) return base::fail("not a reference element");
  auto type = element.attr("type");
  auto uri = element.attr("uri");
  if (!type || !uri) return base::fail("reference without type or uri");
  return Reference{std::string(*type), std::string(*uri), element.attr_as<std::uint32_t>("begin"),
                   element.attr_as<std::uint32_t>("end")};
}

}  // namespace xmpp::xep::references
