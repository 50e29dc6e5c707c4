#pragma once

// Stanza session negotiation (XEP-0155): reading a received negotiation message, a message
// with a thread whose feature-negotiation form has the FORM_TYPE urn:xmpp:ssn. Part of
// tessarin_proto::ssn.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_proto/ssn_stanza.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::ssn {

inline constexpr std::string_view kFeatureNegNs = "http://jabber.org/protocol/feature-neg";
inline constexpr std::string_view kFormType = "urn:xmpp:ssn";
// The project's own URI: it names the OMEMO version field of the negotiation form.
inline constexpr std::string_view kProjectUri = "https://tessarin.quarrystone.org";
// The var of the version field: the project URI in braces, then "omemo".
inline constexpr std::string_view kOmemoVersionVar = "{https://tessarin.quarrystone.org}omemo";

// The negotiation message a received message is; nothing for a message without thread, one
// whose first feature-negotiation payload does not read as a negotiation form, and the
// acknowledgements and cancellations this client does not act on.
std::optional<SsnStanza> parse(const xmpp::Element& message);

// A boolean field value: true when the first value is exactly "true" or "1".
bool is_true(const std::vector<std::string>& values);

}  // namespace tessarin_proto::ssn
