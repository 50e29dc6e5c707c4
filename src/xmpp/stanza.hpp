#pragma once

// Stanza helpers of the XMPP core (RFC 6120 sections 4.9 and 8, RFC 6121 sections 4 and 5):
// the kind and type of message, presence and IQ stanzas, the presence show and priority,
// texts keyed by language, stanza errors and stream errors with their defined conditions, and
// builders for stanzas and replies. Stanzas stay plain `Element`s; these functions read and
// build them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/ns.hpp"

namespace xmpp {

enum class StanzaKind : std::uint8_t { Message, Presence, Iq };
enum class MessageType : std::uint8_t { Normal, Chat, Groupchat, Headline, Error };
// Available is the absence of a type attribute; it has no wire value.
enum class PresenceType : std::uint8_t {
  Available,
  Unavailable,
  Subscribe,
  Subscribed,
  Unsubscribe,
  Unsubscribed,
  Probe,
  Error
};
enum class IqType : std::uint8_t { Get, Set, Result, Error };
enum class PresenceShow : std::uint8_t { Away, Chat, Dnd, Xa };

// The wire words: "normal", "chat", ...; "available" for PresenceType::Available (never
// written: a presence builder leaves the type out).
std::string_view type_name(MessageType type);
std::string_view type_name(PresenceType type);
std::string_view type_name(IqType type);
std::string_view show_name(PresenceShow show);

// The element as written into a client-to-server stream, whose default namespace is
// jabber:client: a stanza in that namespace carries no xmlns of its own.
std::string stream_xml(const Element& element);

// The kind of a top-level element: message, presence or iq in jabber:client or
// jabber:server; nothing for any other element (stream features, nonzas).
std::optional<StanzaKind> stanza_kind(const Element& e);

// The stanza's from and to as JIDs: nothing when the attribute is absent, an error when it
// holds no valid JID (which must not pass for an absent one). The id is `attr("id")`.
base::Result<std::optional<Jid>> stanza_from(const Element& stanza);
base::Result<std::optional<Jid>> stanza_to(const Element& stanza);

// A message's type; an absent or unknown type is normal, as RFC 6121 section 5.2.2 asks.
MessageType message_type(const Element& message);
// A presence's type: absent gives Available, an unknown value nothing.
std::optional<PresenceType> presence_type(const Element& presence);
// An IQ's type; nothing when absent or unknown (such an IQ is malformed).
std::optional<IqType> iq_type(const Element& iq);
// The presence's <show/> (a child in the stanza's namespace); nothing when absent or unknown.
std::optional<PresenceShow> presence_show(const Element& presence);
// The presence's <priority/>: -128 to 127; 0 when absent or not such a number.
std::int8_t presence_priority(const Element& presence);

// Texts keyed by their xml:lang ("" for none), ordered by key bytes.
using LangTexts = std::map<std::string, std::string, std::less<>>;
// The texts of the children with this name and namespace (bodies, subjects, statuses, error
// texts) keyed by their xml:lang; the first child of a language wins.
LangTexts texts_by_lang(const Element& parent, std::string_view name, std::string_view ns);

// Builders of stanzas in jabber:client. A presence of type Available has no type attribute.
Element make_message(MessageType type);
Element make_presence(PresenceType type);
Element make_iq(IqType type, std::string id);
// The empty result that answers an IQ request: same id, addressed to the request's sender.
Element make_iq_result(const Element& request);

// ---- Stanza errors (RFC 6120 section 8.3) ----

enum class ErrorType : std::uint8_t { Auth, Cancel, Continue, Modify, Wait };
// In the order of RFC 6120 section 8.3.3.
enum class StanzaErrorCondition : std::uint8_t {
  BadRequest,
  Conflict,
  FeatureNotImplemented,
  Forbidden,
  Gone,
  InternalServerError,
  ItemNotFound,
  JidMalformed,
  NotAcceptable,
  NotAllowed,
  NotAuthorized,
  PolicyViolation,
  RecipientUnavailable,
  Redirect,
  RegistrationRequired,
  RemoteServerNotFound,
  RemoteServerTimeout,
  ResourceConstraint,
  ServiceUnavailable,
  SubscriptionRequired,
  UndefinedCondition,
  UnexpectedRequest
};

std::string_view type_name(ErrorType type);
// The condition's element name: "bad-request", "conflict", ...
std::string_view condition_name(StanzaErrorCondition condition);

struct StanzaError {
  ErrorType type = ErrorType::Cancel;
  StanzaErrorCondition condition = StanzaErrorCondition::UndefinedCondition;
  // The address that gone and redirect may carry as the condition's text; empty otherwise.
  std::string new_address;
  LangTexts texts;
  // The entity that produced the error, when it says.
  std::optional<std::string> by;
  // The application-specific condition: the first child outside the stanza-errors namespace.
  std::optional<Element> app_condition;

  // Reads an <error/> element.
  static base::Result<StanzaError> parse(const Element& error);
  // Reads the <error/> child of a stanza; fails when there is none.
  static base::Result<StanzaError> of(const Element& stanza);
  // The <error/> element, in the namespace of the stanza that carries it.
  Element to_element(std::string_view stanza_ns = ns::kClient) const;

  bool operator==(const StanzaError&) const = default;
};

// The error reply to a request (message, presence or IQ): the same kind and namespace, type
// error, the request's id, addressed to the request's sender, carrying the error.
Element make_error_reply(const Element& request, const StanzaError& error);

// ---- Stream errors (RFC 6120 section 4.9) ----

// In the order of RFC 6120 section 4.9.3.
enum class StreamErrorCondition : std::uint8_t {
  BadFormat,
  BadNamespacePrefix,
  Conflict,
  ConnectionTimeout,
  HostGone,
  HostUnknown,
  ImproperAddressing,
  InternalServerError,
  InvalidFrom,
  InvalidNamespace,
  InvalidXml,
  NotAuthorized,
  NotWellFormed,
  PolicyViolation,
  RemoteConnectionFailed,
  Reset,
  ResourceConstraint,
  RestrictedXml,
  SeeOtherHost,
  SystemShutdown,
  UndefinedCondition,
  UnsupportedEncoding,
  UnsupportedFeature,
  UnsupportedStanzaType,
  UnsupportedVersion
};

// The condition's element name: "bad-format", "bad-namespace-prefix", ...
std::string_view condition_name(StreamErrorCondition condition);

struct StreamError {
  StreamErrorCondition condition = StreamErrorCondition::UndefinedCondition;
  // The host that see-other-host names; empty otherwise.
  std::string other_host;
  LangTexts texts;
  std::optional<Element> app_condition;

  // Reads a <stream:error/> element.
  static base::Result<StreamError> parse(const Element& error);
  Element to_element() const;

  bool operator==(const StreamError&) const = default;
};

}  // namespace xmpp
