/*
 * Builds the payloads of two pubsub requests as nested elements, without an enclosing stanza.
 */
#include "xmpp/xep/0060_pubsub.hpp"

namespace xmpp::xep::pubsub {

Element publish(std::string_view node, std::string_view item_id, Element payload,
                const std::optional<data_forms::DataForm>& options) {
  Element pubsub("pubsub", std::string(kNs));
  pubsub.append(Element("publish", std::string(kNs))
                    .set_attr("node", std::string(node))
                    .append(Element("item", std::string(kNs))
                                .set_attr("id", std::string(item_id))
                                .append(std::move(payload))));
  // The options go beside the publish element, not inside it, and without a form the element is
  // left out rather than added empty.
  if (options) {
    pubsub.append(Element("publish-options", std::string(kNs)).append(options->to_element()));
  }
  return pubsub;
}

Element items_request(std::string_view node) {
  return Element("pubsub", std::string(kNs))
      .append(Element("items", std::string(kNs)).set_attr("node", std::string(node)));
}

}  // namespace xmpp::xep::pubsub
