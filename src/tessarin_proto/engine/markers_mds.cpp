#include "tessarin_proto/engine/markers_mds.hpp"

#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"
#include "xmpp/xep/0490_message_displayed_synchronization.hpp"

namespace tessarin_proto::engine::markers {

std::optional<MdsRef> parse_mds_item(std::optional<std::string_view> item_id,
                                     const xmpp::Element* payload) {
  if (!item_id || item_id->empty() || !payload || !payload->is("displayed", xmpp::xep::mds::kNs)) {
    return std::nullopt;
  }
  const auto* stanza_id = payload->child("stanza-id", xmpp::xep::sid::kNs);
  auto id = stanza_id ? stanza_id->attr("id") : std::nullopt;
  if (!id || id->empty()) return std::nullopt;
  return MdsRef{std::string(*item_id), std::string(*id)};
}

}  // namespace tessarin_proto::engine::markers
