/*
 * Reads and builds XMPP stanzas, stanza errors and stream errors on top of plain Elements.
 * Constant word tables translate between enum values and wire words in both directions, and the
 * small readers and builders rest on them. Both error types share one pair of templates,
 * read_error_parts and write_error_parts, which differ only in the namespace and table passed in.
 * Replies take their kind, namespace, id and addressee from the request. No state is kept between
 * calls.
 */
#include "xmpp/stanza.hpp"

#include <charconv>

#include <fmt/core.h>

namespace xmpp {

namespace {

// In this table and those below, position is the only link between a word and its enumerator, so
// the order must match the enum in stanza.hpp. A new enumerator needs its word at the same place
// and a larger size.
constexpr WordTable<MessageType, 5> kMessageTypes{
    {"normal", "chat", "groupchat", "headline", "error"}};
// "available" holds the first place so that the later words line up with their enumerators,
// although presence_type refuses it as input.
constexpr WordTable<PresenceType, 8> kPresenceTypes{{"available", "unavailable", "subscribe",
                                                     "subscribed", "unsubscribe", "unsubscribed",
                                                     "probe", "error"}};
constexpr WordTable<IqType, 4> kIqTypes{{"get", "set", "result", "error"}};
constexpr WordTable<PresenceShow, 4> kShows{{"away", "chat", "dnd", "xa"}};
constexpr WordTable<StanzaKind, 3> kKinds{{"message", "presence", "iq"}};
constexpr WordTable<ErrorType, 5> kErrorTypes{{"auth", "cancel", "continue", "modify", "wait"}};
constexpr WordTable<StanzaErrorCondition, 22> kStanzaConditions{{
    "bad-request",
    "conflict",
    "feature-not-implemented",
    "forbidden",
    "gone",
    "internal-server-error",
    "item-not-found",
    "jid-malformed",
    "not-acceptable",
    "not-allowed",
    "not-authorized",
    "policy-violation",
    "recipient-unavailable",
    "redirect",
    "registration-required",
    "remote-server-not-found",
    "remote-server-timeout",
    "resource-constraint",
    "service-unavailable",
    "subscription-required",
    "undefined-condition",
    "unexpected-request",
}};
constexpr WordTable<StreamErrorCondition, 25> kStreamConditions{{
    "bad-format",
    "bad-namespace-prefix",
    "conflict",
    "connection-timeout",
    "host-gone",
    "host-unknown",
    "improper-addressing",
    "internal-server-error",
    "invalid-from",
    "invalid-namespace",
    "invalid-xml",
    "not-authorized",
    "not-well-formed",
    "policy-violation",
    "remote-connection-failed",
    "reset",
    "resource-constraint",
    "restricted-xml",
    "see-other-host",
    "system-shutdown",
    "undefined-condition",
    "unsupported-encoding",
    "unsupported-feature",
    "unsupported-stanza-type",
    "unsupported-version",
}};

// What stanza and stream errors share: one defined condition (with its text), texts by
// language in the conditions' namespace, and an optional application-specific element.
template <class Condition>
struct ErrorParts {
  Condition condition;
  // The text inside the condition element itself, such as the new address in gone or the host in
  // see-other-host. The parsers keep it for those conditions and redirect, and drop it otherwise.
  std::string condition_text;
  LangTexts texts;
  std::optional<Element> app_condition;
};

// Sorts the children of an error in one pass, then looks up the condition's name. The `what`
// argument only words the failure messages, for example "unknown stanza error condition:
// bad-mood".
template <class Condition, std::size_t N>
base::Result<ErrorParts<Condition>> read_error_parts(const Element& error,
                                                     std::string_view conditions_ns,
                                                     const WordTable<Condition, N>& names,
                                                     std::string_view what) {
  const Element* defined = nullptr;
  std::optional<Element> app;
  for (const auto& child : error.children()) {
    // The namespace decides before the name does. A bad-request that inherits jabber:client
    // therefore counts as the application element, and the error then fails for want of a defined
    // condition.
    if (child.ns() != conditions_ns) {
      if (!app) app = child;
    } else if (child.name() != "text" && !defined) {
      // The first child that is not a text settles the condition. If its name is unknown the whole
      // read fails, even when a known condition follows.
      defined = &child;
    }
  }
  if (!defined) return base::fail(std::string(what) + " has no defined condition");
  auto condition = names.find(defined->name());
  if (!condition)
    return base::fail("unknown " + std::string(what) + " condition: " + defined->name());
  return ErrorParts<Condition>{*condition, defined->text(),
                               texts_by_lang(error, "text", conditions_ns), std::move(app)};
}

// Writes the condition first, then the texts in key order, then the application element. The parts
// come from the same namespace and table as in read_error_parts, so the result can be read back.
template <class Condition, std::size_t N>
void write_error_parts(Element& error, std::string_view conditions_ns,
                       const WordTable<Condition, N>& names, Condition condition,
                       std::string_view condition_text, const LangTexts& texts,
                       const std::optional<Element>& app_condition) {
  error.append(Element(std::string(names.word(condition)), std::string(conditions_ns))
                   .append_text(condition_text));
  for (const auto& [lang, text] : texts) {
    Element t("text", std::string(conditions_ns));
    // The empty key stands for a missing xml:lang. Writing no attribute for it lets texts_by_lang
    // file the text under the empty key again.
    if (!lang.empty()) t.set_attr("xml:lang", lang);
    error.append(std::move(t).append_text(text));
  }
  if (app_condition) error.append(*app_condition);
}

bool is_stanza_ns(std::string_view ns) {
  return ns == ns::kClient || ns == ns::kServer;
}

// A reply of the request's kind and namespace, with its id, addressed to its sender.
Element reply_to(const Element& request, std::string_view type) {
  Element reply(request.name(), request.ns());
  reply.set_attr("type", std::string(type));
  if (auto id = request.attr("id")) reply.set_attr("id", std::string(*id));
  // Only the sender is turned round: the request's own "to" does not become a "from", and its
  // children are not copied.
  if (auto from = request.attr("from")) reply.set_attr("to", std::string(*from));
  return reply;
}

// The result has two layers: a failure means the attribute holds no valid JID, while a success
// with an empty optional means it is absent.
base::Result<std::optional<Jid>> address(const Element& stanza, std::string_view attr) {
  auto text = stanza.attr(attr);
  if (!text) return std::optional<Jid>();
  auto jid = Jid::parse(*text);
  if (!jid) return std::move(jid.error()).context(fmt::format("stanza '{}' address", attr));
  return std::optional<Jid>(std::move(*jid));
}

Element make_stanza(StanzaKind kind, std::string_view type) {
  Element e(std::string(kKinds.word(kind)), std::string(ns::kClient));
  // An empty type means no attribute at all, which is how make_presence expresses Available.
  if (!type.empty()) e.set_attr("type", std::string(type));
  return e;
}

}  // namespace

std::string_view type_name(MessageType type) {
  return kMessageTypes.word(type);
}
std::string_view type_name(PresenceType type) {
  return kPresenceTypes.word(type);
}
std::string_view type_name(IqType type) {
  return kIqTypes.word(type);
}
std::string_view show_name(PresenceShow show) {
  return kShows.word(show);
}
std::string_view type_name(ErrorType type) {
  return kErrorTypes.word(type);
}
std::string_view condition_name(StanzaErrorCondition condition) {
  return kStanzaConditions.word(condition);
}
std::string_view condition_name(StreamErrorCondition condition) {
  return kStreamConditions.word(condition);
}

std::string stream_xml(const Element& element) {
  // Only jabber:client is left out. An element in jabber:server or the streams namespace still
  // gets its xmlns.
  return element.to_string({.default_ns = ns::kClient});
}

std::optional<StanzaKind> stanza_kind(const Element& e) {
  if (!is_stanza_ns(e.ns())) return std::nullopt;
  return kKinds.find(e.name());
}

base::Result<std::optional<Jid>> stanza_from(const Element& stanza) {
  return address(stanza, "from");
}
base::Result<std::optional<Jid>> stanza_to(const Element& stanza) {
  return address(stanza, "to");
}

MessageType message_type(const Element& message) {
  auto type = message.attr("type");
  if (!type) return MessageType::Normal;
  return kMessageTypes.find(*type).value_or(MessageType::Normal);
}

std::optional<PresenceType> presence_type(const Element& presence) {
  auto type = presence.attr("type");
  if (!type) return PresenceType::Available;
  // Without this check the table lookup would find "available" and accept it.
  if (*type == type_name(PresenceType::Available)) return std::nullopt;  // not a wire value
  return kPresenceTypes.find(*type);
}

std::optional<IqType> iq_type(const Element& iq) {
  auto type = iq.attr("type");
  // Unlike a message or a presence, an IQ has no default type, so absence gives nothing here.
  if (!type) return std::nullopt;
  return kIqTypes.find(*type);
}

std::optional<PresenceShow> presence_show(const Element& presence) {
  auto show = presence.child_text("show", presence.ns());
  // The presence's own namespace is used, so this works for jabber:server too and passes over a
  // show from an extension.
  if (!show) return std::nullopt;
  return kShows.find(*show);
}

std::int8_t presence_priority(const Element& presence) {
  auto text = presence.child_text("priority", presence.ns());
  std::int8_t priority = 0;
  if (!text) return 0;
  const char* end = text->data() + text->size();
  // Parsing straight into an int8_t makes from_chars check the range: 127 is accepted, while 128
  // gives an error. It skips no leading space, so " 1" is an error as well.
  auto [ptr, ec] = std::from_chars(text->data(), end, priority);
  // Both tests are needed. For "5x" the number 5 is read without error, but ptr stops at the x, so
  // the priority is 0.
  return ec == std::errc() && ptr == end ? priority : 0;
}

LangTexts texts_by_lang(const Element& parent, std::string_view name, std::string_view ns) {
  LangTexts texts;
  for (const auto& child : parent.children(name, ns)) {
    // try_emplace leaves an existing entry alone, so the first child of a language wins. Only the
    // child's own xml:lang counts; one set on the parent is not inherited.
    texts.try_emplace(std::string(child.attr("xml:lang").value_or("")), child.text());
  }
  return texts;
}

Element make_message(MessageType type) {
  return make_stanza(StanzaKind::Message, type_name(type));
}

Element make_presence(PresenceType type) {
  return make_stanza(StanzaKind::Presence,
                     type == PresenceType::Available ? std::string_view() : type_name(type));
}

Element make_iq(IqType type, std::string id) {
  return make_stanza(StanzaKind::Iq, type_name(type)).set_attr("id", std::move(id));
}

Element make_iq_result(const Element& request) {
  return reply_to(request, type_name(IqType::Result));
}

// Checks the name but not the namespace, so an error from a jabber:client or a jabber:server
// stanza is read alike. The first problem found ends the parse.
base::Result<StanzaError> StanzaError::parse(const Element& error) {
  if (error.name() != "error") return base::fail("not a stanza error element: " + error.name());
  auto type_word = error.attr("type");
  if (!type_word) return base::fail("stanza error has no type");
  auto type = kErrorTypes.find(*type_word);
  if (!type) return base::fail("unknown stanza error type: " + std::string(*type_word));
  auto parts = read_error_parts(error, ns::kStanzaErrors, kStanzaConditions, "stanza error");
  if (!parts) return parts.error();
  StanzaError out;
  out.type = *type;
  out.condition = parts->condition;
  // Text inside any other condition is dropped, which keeps new_address empty for them.
  if (out.condition == StanzaErrorCondition::Gone ||
      out.condition == StanzaErrorCondition::Redirect) {
    out.new_address = std::move(parts->condition_text);
  }
  out.texts = std::move(parts->texts);
  if (auto by = error.attr("by")) out.by = std::string(*by);
  out.app_condition = std::move(parts->app_condition);
  return out;
}

base::Result<StanzaError> StanzaError::of(const Element& stanza) {
  // The error must share the stanza's namespace; an extension's own error element is passed over.
  const Element* error = stanza.child("error", stanza.ns());
  if (!error) return base::fail("stanza has no error element");
  return parse(*error);
}

Element StanzaError::to_element(std::string_view stanza_ns) const {
  Element error("error", std::string(stanza_ns));
  error.set_attr("type", std::string(type_name(type)));
  if (by) error.set_attr("by", *by);
  // new_address is written whatever the condition is. Set it only for gone and redirect, or
  // parsing the element again will not give an equal error.
  write_error_parts(error, ns::kStanzaErrors, kStanzaConditions, condition, new_address, texts,
                    app_condition);
  return error;
}

Element make_error_reply(const Element& request, const StanzaError& error) {
  // The error takes the request's namespace, which is where StanzaError::of looks for it in the
  // reply.
  return reply_to(request, "error").append(error.to_element(request.ns()));
}

base::Result<StreamError> StreamError::parse(const Element& error) {
  // A stream error has one fixed namespace, so name and namespace are both required here.
  if (!error.is("error", ns::kStream)) return base::fail("not a stream error element");
  auto parts = read_error_parts(error, ns::kStreamErrors, kStreamConditions, "stream error");
  if (!parts) return parts.error();
  StreamError out;
  out.condition = parts->condition;
  if (out.condition == StreamErrorCondition::SeeOtherHost) {
    out.other_host = std::move(parts->condition_text);
  }
  out.texts = std::move(parts->texts);
  out.app_condition = std::move(parts->app_condition);
  return out;
}

Element StreamError::to_element() const {
  Element error("error", std::string(ns::kStream));
  write_error_parts(error, ns::kStreamErrors, kStreamConditions, condition, other_host, texts,
                    app_condition);
  return error;
}

}  // namespace xmpp
