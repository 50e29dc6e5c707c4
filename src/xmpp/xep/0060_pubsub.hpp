#pragma once

// XEP-0060: Publish-Subscribe, the requests of a subscriber and publisher (sections 6.5 and
// 7.1): publishing one item to a node, with publish options (section 7.1.5), and retrieving
// all items of a node. The notifications are in 0060_pubsub_event.hpp.

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"
#include "xmpp/xep/0004_data_forms.hpp"

namespace xmpp::xep::pubsub {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/pubsub";
// The FORM_TYPE of publish options.
inline constexpr std::string_view kPublishOptions =
    "http://jabber.org/protocol/pubsub#publish-options";

// <pubsub><publish node><item id>payload</item></publish><publish-options>form
// </publish-options>?</pubsub>.
Element publish(std::string_view node, std::string_view item_id, Element payload,
                const std::optional<data_forms::DataForm>& options);
// <pubsub><items node/></pubsub>: every item of the node.
Element items_request(std::string_view node);

}  // namespace xmpp::xep::pubsub
