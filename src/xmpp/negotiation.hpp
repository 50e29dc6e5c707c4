#pragma once

// The negotiation of a client-to-server stream (RFC 6120 sections 4 to 7, with SASL 2, Bind 2,
// fast authentication and stream management) as a state machine without I/O: it is given the
// server's stream events and answers with actions for the driver that owns the socket.
//
// A driver:
//   1. builds a Negotiator from a Config and writes what start() returns (the stream header);
//   2. feeds every event of its StreamParser to handle() and carries out the returned actions
//      in order:
//        SendText / SendElement: write to the socket (elements serialised with jabber:client
//          as the default namespace, SendElement::xml() does that);
//        StartTls: the server agreed to STARTTLS: handshake TLS on the socket, then call
//          on_tls_established() and carry out its actions;
//        RestartStream: reset the parser; the new stream header follows as SendText;
//        Online: the stream is ready (see Online); events that follow go to the stream loop;
//        Failed: the negotiation ended; close the socket (a closing </stream:stream> and a
//          stream error, where one is due, came as SendText/SendElement before it).
//   3. After Online or Failed the negotiator takes no more events.
//
// Authentication never happens on an unencrypted stream: a plain TCP stream must be upgraded
// with STARTTLS, and a server that does not offer it is refused.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "xmpp/auth_negotiation.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/parser.hpp"
#include "xmpp/sasl/mechanism.hpp"
#include "xmpp/sm.hpp"
#include "xmpp/xep/0388_sasl2.hpp"
#include "xmpp/xep/0478_stream_limits.hpp"
#include "xmpp/xep/0484_fast.hpp"

namespace xmpp::negotiation {

enum class Transport : std::uint8_t {
  // TLS from the first byte (XEP-0368).
  DirectTls,
  // Plain TCP, upgraded with STARTTLS before anything else.
  StartTls,
};

struct Config {
  // The account's JID with the resource to bind (legacy binding asks for it).
  FullJid jid;
  std::string password;
  // A stored fast-authentication token, used instead of the password where the server offers
  // its mechanism (SASL 2 only) and it has not expired.
  std::optional<xep::fast::Credential> fast_credential;
  xep::sasl2::UserAgent user_agent;
  // The client tag given to Bind 2, from which the server makes the resource.
  std::optional<std::string> bind2_tag;
  // Ask for a new token when authenticating with the password and the server offers tokens.
  bool request_fast_token = true;
  // Ask the server to drop the token once this login has used it.
  bool invalidate_fast_token = false;
  // Enable or resume stream management inside SASL 2 when the server offers it there.
  bool inline_sm = true;
  // A session to resume instead of binding a new one.
  std::optional<sm::Snapshot> resume;
  Transport transport = Transport::StartTls;
  // The TLS connection's channel-binding data; may be empty (no binding). Asked only once the
  // stream is encrypted.
  sasl::ChannelBindingSource channel_binding;
  // The time of the attempt: the token's expiry is checked against it, and its use counter
  // is made from it (milliseconds since 1970), so that the count grows with every use even
  // across processes that share the token.
  std::chrono::system_clock::time_point now;
};

// Write these bytes (the stream header, a closing tag, a stanza sent again on resumption).
struct SendText {
  std::string text;
  bool operator==(const SendText&) const = default;
};

// Write this element.
struct SendElement {
  Element element;
  // The element as written in a jabber:client stream.
  std::string xml() const;
  bool operator==(const SendElement&) const = default;
};

// Upgrade the socket to TLS, then call on_tls_established().
struct StartTls {
  bool operator==(const StartTls&) const = default;
};

// Reset the stream parser: the server starts a new stream.
struct RestartStream {
  bool operator==(const RestartStream&) const = default;
};

// The stream features the server announced last (after authentication), as the session needs
// them.
struct StreamFeatures {
  // Stream management (XEP-0198) was offered on this stream.
  bool sm = false;
  // Client state indication (XEP-0352) was offered, as a stream feature or inside Bind 2.
  bool csi = false;
  // Roster versioning (RFC 6121 section 2.6) was offered.
  bool rosterver = false;
  // The limits of XEP-0478, when announced.
  xep::stream_limits::Limits limits;
  // The feature elements the negotiation does not act on, in document order (csi and ver
  // among them).
  std::vector<Element> others;
};

// The server refused to resume the session; a new one was bound.
struct ResumeFailure {
  std::string condition;
  // How many of the client's stanzas the server reported as handled, if it did.
  std::optional<std::uint32_t> h;
  // The unacknowledged stanzas the resumption lost (XML as sent), for the caller to requeue.
  std::vector<sm::UnackedStanza> lost;
};

struct Online {
  // The JID the server bound (normally a full JID).
  Jid bound_jid;
  bool resumed = false;
  bool resume_attempted = false;
  StreamFeatures features;
  // Stream management, when in force; it counts from here on (see sm::Session).
  std::optional<sm::Session> sm;
  // On a resumption, how many of the client's stanzas the server reported as handled.
  std::uint32_t h = 0;
  std::optional<ResumeFailure> resume_failure;
  AuthNegotiation negotiation;
  // The fast-authentication credential to store or remove, if it changed.
  std::optional<xep::fast::CredentialUpdate> fast_update;
  // Stanzas that arrived after binding while the negotiation finished, in order; already
  // counted by `sm`. The stream loop handles them first.
  std::vector<Element> stanzas;
};

enum class FailureKind : std::uint8_t {
  // The plain stream offers no STARTTLS: authentication would be unencrypted.
  TlsUnavailable,
  // The server refused STARTTLS.
  TlsRefused,
  // No offered mechanism can be used.
  NoMechanism,
  // The server refused the credentials (SASL failure), or asks for steps this client cannot
  // take.
  AuthenticationFailed,
  // The server did not prove it knows the credentials (SCRAM or token signature mismatch).
  ServerNotAuthenticated,
  // Resource binding failed.
  BindFailed,
  // The server sent a stream error.
  StreamError,
  // The server closed the stream.
  StreamClosed,
  // The server broke the protocol, or its XML could not be parsed.
  ProtocolError,
};

struct Failed {
  FailureKind kind = FailureKind::ProtocolError;
  // The defined condition, where there is one: the SASL condition ("not-authorized"), the
  // stream error condition ("host-unknown"), the binding error condition.
  std::string condition;
  // The server's text or the reason the client gives.
  std::string text;
  std::optional<xep::fast::CredentialUpdate> fast_update;
  // The server refused a fast-authentication token: connect again with the password (the
  // token is removed in fast_update).
  bool retry_with_password = false;

  bool is_authentication_error() const {
    return kind == FailureKind::AuthenticationFailed || kind == FailureKind::ServerNotAuthenticated;
  }
  // "authentication failed: not-authorized: Invalid password", "stream error: host-unknown", ...
  std::string message() const;
};

using Action = std::variant<SendText, SendElement, StartTls, RestartStream, Online, Failed>;

class Negotiator {
 public:
  explicit Negotiator(Config config);
  ~Negotiator();
  Negotiator(Negotiator&&) noexcept;
  Negotiator& operator=(Negotiator&&) noexcept;

  // Opens the stream: the header to send.
  std::vector<Action> start();
  // The next event of the server's stream.
  std::vector<Action> handle(StreamEvent event);
  // The TLS handshake that StartTls asked for succeeded: the stream starts over, encrypted.
  std::vector<Action> on_tls_established();

  // Online or Failed was returned.
  bool finished() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace xmpp::negotiation
