#pragma once

// Namespaces of the XMPP core (RFC 6120) and of XML itself. Extensions keep their own
// namespace constants in their files under xmpp/xep/.

#include <string_view>

namespace xmpp::ns {

// The content namespace of client-to-server streams.
inline constexpr std::string_view kClient = "jabber:client";
// The content namespace of server-to-server streams.
inline constexpr std::string_view kServer = "jabber:server";
// The namespace of the stream element itself and of <stream:features/> and <stream:error/>.
inline constexpr std::string_view kStream = "http://etherx.jabber.org/streams";
// The defined conditions of stream errors.
inline constexpr std::string_view kStreamErrors = "urn:ietf:params:xml:ns:xmpp-streams";
// The defined conditions of stanza errors.
inline constexpr std::string_view kStanzaErrors = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr std::string_view kTls = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr std::string_view kSasl = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr std::string_view kBind = "urn:ietf:params:xml:ns:xmpp-bind";
// The namespace bound to the prefix "xml" (xml:lang); Element names its attributes "xml:lang".
inline constexpr std::string_view kXml = "http://www.w3.org/XML/1998/namespace";

}  // namespace xmpp::ns
