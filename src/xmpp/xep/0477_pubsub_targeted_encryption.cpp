/*
 * Reads and writes the envelope around an encrypted payload. Parsing checks the element, then
 * "by", then "type", then the content, and reports the first fault it meets.
 */
#include "xmpp/xep/0477_pubsub_targeted_encryption.hpp"

namespace xmpp::xep::pte {

namespace {

bool is_xml_space(std::string_view text) {
  // An empty text counts as white space too, since the search finds nothing outside the set.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

base::Result<PteEncrypted> PteEncrypted::parse(const xmpp::Element& e) {
  if (!e.is("encrypted", kNs)) return base::fail("not a PteEncrypted element");
  auto by_text = e.attr("by");
  if (!by_text) return base::fail("Required attribute field 'by' on PteEncrypted element missing.");
  auto by = xmpp::BareJid::parse(*by_text);
  if (!by) return by.error();
  auto type = e.attr("type");
  if (!type) {
    // The message carries the field name type_, though the attribute looked up is "type".
    return base::fail("Required attribute field 'type_' on PteEncrypted element missing.");
  }
  const xmpp::Element* payload = nullptr;
  // The loop goes on after the payload is found, so that stray text behind it still fails; further
  // elements are ignored.
  for (const auto& node : e.nodes()) {
    if (const auto* text = node.text(); text && !is_xml_space(*text)) {
      return base::fail("Unexpected text content");
    }
    if (!payload) payload = node.element();
  }
  if (!payload) return base::fail("Missing child field 'payload' in PteEncrypted element.");
  std::optional<std::string> lang;
  if (auto l = e.attr("xml:lang")) lang = std::string(*l);
  return PteEncrypted{std::move(*by), std::string(*type), std::move(lang), *payload};
}

xmpp::Element PteEncrypted::to_element() const {
  xmpp::Element e("encrypted", std::string(kNs));
  e.set_attr("by", by.str());
  e.set_attr("type", type_);
  if (lang) e.set_attr("xml:lang", *lang);
  e.append(payload);
  return e;
}

}  // namespace xmpp::xep::pte
