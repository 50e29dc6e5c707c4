/*
 * Builds the version query and reads the answer to it, in which the name is the one field that
 * must be there.
 */
#include "xmpp/xep/0092_software_version.hpp"

#include "xmpp/stanza.hpp"

namespace xmpp::xep::software_version {

Element make_query(std::string id, std::string_view to) {
  return make_iq(IqType::Get, std::move(id))
      .set_attr("to", std::string(to))
      .append(Element("query", std::string(kNs)));
}

base::Result<SoftwareVersion> SoftwareVersion::parse(const Element& query) {
  if (!query.is("query", kNs)) return base::fail("not a software version answer");
  auto name = query.child_text("name", kNs);
  if (!name) return base::fail("software version answer has no name");
  // A missing os stays absent instead of turning into empty text, as a missing version does.
  return SoftwareVersion{
      .name = std::move(*name),
      .version = query.child_text("version", kNs).value_or(""),
      .os = query.child_text("os", kNs),
  };
}

}  // namespace xmpp::xep::software_version
