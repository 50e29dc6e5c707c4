/*
 * Maps each MessageProvenance to its word through a table whose words stand in the order of the
 * enum values, 0 to 4.
 */
#include "tessarin_proto/engine/inbound/message_provenance.hpp"

#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {
constexpr xmpp::WordTable<MessageProvenance, 5> kWords{
    {"live-direct", "carbon-received", "carbon-sent", "mam", "mention-forward"}};
}  // namespace

std::string_view provenance_word(MessageProvenance provenance) {
  return kWords.word(provenance);
}

}  // namespace tessarin_proto::engine::inbound::message
