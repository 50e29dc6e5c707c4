#pragma once

// XEP-0386: Bind 2 (sections 3 to 5): the <bind/> feature inside the SASL 2 inline features,
// with the extensions it can enable inline, the <bind/> request inside <authenticate/> (client
// tag and inline requests), and the <bound/> or <failed/> outcome inside <success/>.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"

namespace xmpp::xep::bind2 {

inline constexpr std::string_view kNs = "urn:xmpp:bind:0";

// <bind xmlns='urn:xmpp:bind:0'><inline><feature var='...'/>...</inline></bind> as offered.
struct Feature {
  // The namespaces of the extensions the server enables inline when asked.
  std::vector<std::string> inline_features;

  static base::Result<Feature> parse(const Element& bind);
  bool offers(std::string_view var) const;
  bool operator==(const Feature&) const = default;
};

// The request: <bind><tag>...</tag> and the inline requests (<enable xmlns='urn:xmpp:sm:3'/>,
// ...).
struct Request {
  // The client's name, from which the server makes the resource.
  std::optional<std::string> tag;
  std::vector<Element> payloads;
  Element to_element() const;
};

// <bound/>: the server bound a resource; its children answer the inline requests.
struct Bound {
  std::vector<Element> payloads;
  static base::Result<Bound> parse(const Element& bound);
  // The first answer with this name and namespace, or nullptr.
  const Element* payload(std::string_view name, std::string_view ns) const;
};

// <failed/>: binding failed, with the error the server gives.
struct Failed {
  std::optional<StanzaError> error;
  static base::Result<Failed> parse(const Element& failed);
};

}  // namespace xmpp::xep::bind2
