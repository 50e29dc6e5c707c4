#pragma once

// The reply marker an outgoing message carries (the record is xmpp::xep::reply::Reply, the
// attach marker xmpp::xep::attaching::AttachTo).

#include <string>
#include <string_view>

#include "xmpp/xep/0367_message_attaching.hpp"
#include "xmpp/xep/0461_message_replies.hpp"

namespace tessarin_proto::engine::reply {

using xmpp::xep::attaching::AttachTo;
using xmpp::xep::reply::Reply;

// The reply to message `id` of author `to`; an empty `to` is left out of the element.
inline Reply build_reply(std::string_view id, std::string_view to) {
  return Reply{std::string(id), std::string(to)};
}

}  // namespace tessarin_proto::engine::reply
