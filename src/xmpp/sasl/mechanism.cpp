/*
 * Translates channel binding types to names and back through one table, whose words must stand in
 * the order of the ChannelBinding enumerators.
 */
#include "xmpp/sasl/mechanism.hpp"

#include "xmpp/element.hpp"

namespace xmpp::sasl {

namespace {
constexpr WordTable<ChannelBinding, 3> kBindings{
    {"tls-exporter", "tls-server-end-point", "tls-unique"}};
}  // namespace

std::string_view binding_name(ChannelBinding type) {
  return kBindings.word(type);
}

std::optional<ChannelBinding> binding_from_name(std::string_view name) {
  return kBindings.find(name);
}

}  // namespace xmpp::sasl
