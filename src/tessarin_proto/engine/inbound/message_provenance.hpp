#pragma once

// How a message reached the classifiers: live, as a carbon of either direction, from an
// archive page, or as a room's mention notification. Part of
// tessarin_proto::engine::inbound::message.

#include <cstdint>
#include <string_view>

namespace tessarin_proto::engine::inbound::message {

// One byte; the values are stored with decrypted messages and must not change.
enum class MessageProvenance : std::uint8_t {
  LiveDirect = 0,
  CarbonReceived = 1,
  CarbonSent = 2,
  Mam = 3,
  MentionForward = 4,
};

// "live-direct", "carbon-received", "carbon-sent", "mam", "mention-forward".
std::string_view provenance_word(MessageProvenance provenance);

}  // namespace tessarin_proto::engine::inbound::message
