/*
 * Turns one subscription payload into a title and channel address, refusing the whole entry as
 * soon as one check fails.
 */
#include "tessarin_proto/ops/channel_follow.hpp"

#include <iterator>

namespace tessarin_proto::ops::channel {

std::optional<ChannelFollow> parse_subscription_item(const xmpp::Element& payload) {
  if (!payload.is("subscription", kSubscriptionNs)) return std::nullopt;
  auto server = payload.attr("server");
  auto node = payload.attr("node");
  auto titles = payload.children("title", kSubscriptionNs);
  // A second title voids the entry instead of being ignored; an empty title element passes and
  // reads the same as none.
  if (!server || !node || std::distance(titles.begin(), titles.end()) > 1 ||
      payload.text().find_first_not_of(" \t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  const auto* title = titles.first();
  return ChannelFollow{
      title ? title->text() : std::string(),
      tessarin_core::channel::ChannelAddress::make(std::string(*server), std::string(*node))};
}

}  // namespace tessarin_proto::ops::channel
