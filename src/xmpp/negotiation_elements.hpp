#pragma once

// The elements of RFC 6120 that negotiate a client stream: the stream header, STARTTLS
// (section 5.4), SASL (section 6.4), resource binding (section 7.6), the session
// establishment of RFC 3921 section 3 (still announced by some servers), and the
// channel-binding types a server may announce (XEP-0440).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/sasl/selection.hpp"

namespace xmpp::negotiation {

inline constexpr std::string_view kSessionNs = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr std::string_view kChannelBindingNs = "urn:xmpp:sasl-cb:0";
inline constexpr std::string_view kRosterVersioningNs = "urn:xmpp:features:rosterver";
inline constexpr std::string_view kStreamClose = "</stream:stream>";

// The XML declaration and the opening tag of a client stream to `domain`; `from` names the
// account (only sent on encrypted streams).
std::string stream_header(std::string_view domain, std::optional<std::string_view> from);
bool is_features(const Element& e);

// <starttls/>.
Element starttls();

// The mechanisms of a <mechanisms/> feature.
std::vector<std::string> sasl_mechanisms(const Element& mechanisms);
// <auth mechanism='...'>data</auth>.
Element sasl_auth(std::string_view mechanism, std::string_view initial_response);
// <response>data</response>; empty data gives an empty element.
Element sasl_response(std::string_view data);
// The decoded data of a <challenge/> or <success/>; nothing for an empty element.
base::Result<std::optional<std::string>> sasl_data(const Element& e);

// A SASL <failure/>: its condition and text.
struct SaslFailure {
  std::string condition;
  std::optional<std::string> text;
  static base::Result<SaslFailure> parse(const Element& failure);
};

// <iq type='set' id='...'><bind><resource>...</resource></bind></iq>.
Element bind_request(std::string id, std::string_view resource);
// The JID of a bind result.
base::Result<Jid> bound_jid(const Element& result);
// <iq type='set' id='...'><session/></iq>.
Element session_request(std::string id);
// A <session/> feature without <optional/>: the server still expects the request.
bool session_required(const Element& session);

// The channel-binding types of a <sasl-channel-binding/> feature (unknown types left out).
sasl::ServerBindings channel_bindings(const Element& feature);

}  // namespace xmpp::negotiation
