/*
 * Splits an xmpp: address at its delimiters first and percent-decodes the pieces afterwards, so an
 * encoded '?', ';' or '=' stays part of its value. A wrong scheme or an unusable JID makes the
 * parser return the default intent, whereas a bad parameter is merely skipped. The object QML
 * calls converts its string, runs the parser and flattens the intent into a map, keeping nothing
 * between calls.
 */
#include "tessarin/gui/xmpp_uri_router.hpp"

#include <optional>

#include "tessarin_core/xmpp_uri.hpp"
#include "xmpp/jid.hpp"

namespace tessarin::gui::xmpp_uri_router {

namespace {

using tessarin_core::enums::XmppUriAction;

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// locale plays no part.
std::string router_ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Stores the value when the field holds nothing yet: the first non-empty value wins.
void take_first(std::string& field, std::string value) {
  // An empty value does not claim the field: after "group=" a later "group=Work" is still stored,
  // and a third one is dropped.
  if (field.empty()) field = std::move(value);
}

}  // namespace

XmppUriAction xmpp_uri_action_from_querytype(std::string_view type) {
  if (type.empty()) return XmppUriAction::None;
  if (type == "message") return XmppUriAction::Message;
  if (type == "roster") return XmppUriAction::Roster;
  if (type == "remove") return XmppUriAction::Remove;
  if (type == "subscribe") return XmppUriAction::Subscribe;
  if (type == "unsubscribe") return XmppUriAction::Unsubscribe;
  if (type == "join") return XmppUriAction::Join;
  if (type == "pubsub") return XmppUriAction::PubSub;
  return XmppUriAction::Unknown;
}

RouteIntent parse_xmpp_uri(std::string_view uri) {
  if (uri.size() < 5 || router_ascii_lower(uri.substr(0, 5)) != "xmpp:") return {};
  std::string_view rest = uri.substr(5);
  std::string_view::size_type mark = rest.find('?');
  std::string_view path = rest.substr(0, mark);
  // The npos test matters: npos + 1 wraps to 0, which would turn the whole address into its own
  // query.
  std::string_view query =
      mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1);

  std::optional<std::string> jid = tessarin_core::xmpp_uri::percent_decode(path);
  // The parsed JID serves as a check only; the decoded text is what the intent keeps.
  if (!jid || jid->empty() || !xmpp::Jid::parse(*jid)) return {};

  RouteIntent intent{.valid = true, .jid = std::move(*jid)};
  std::string_view::size_type end = query.find(';');
  // The type is lowered but not percent-decoded. With no ';' the substr takes the entire query,
  // and a missing query gives the empty type, hence None.
  intent.action = xmpp_uri_action_from_querytype(router_ascii_lower(query.substr(0, end)));
  // `end` is the ';' in front of the next segment. For "join;name=x" it is 4, so the segment
  // starts at 5 and runs to the end; the next find gives npos and the loop stops.
  while (end != std::string_view::npos) {
    std::string_view::size_type start = end + 1;
    end = query.find(';', start);
    std::string_view segment =
        query.substr(start, end == std::string_view::npos ? end : end - start);
    std::string_view::size_type equals = segment.find('=');
    if (equals == std::string_view::npos) continue;
    std::optional<std::string> value =
        tessarin_core::xmpp_uri::percent_decode(segment.substr(equals + 1));
    // Skipped before take_first, so a later well-formed value for the same key can still fill the
    // field.
    if (!value) continue;
    std::string key = router_ascii_lower(segment.substr(0, equals));
    if (key == "name")
      take_first(intent.name, std::move(*value));
    else if (key == "group")
      take_first(intent.group, std::move(*value));
    else if (key == "body")
      take_first(intent.body, std::move(*value));
    else if (key == "node")
      take_first(intent.node, std::move(*value));
    else if (key == "type")
      take_first(intent.type, router_ascii_lower(*value));
  }
  return intent;
}

QVariantMap route_intent_map(const RouteIntent& intent) {
  // The action travels as a plain int, so the enum's numeric values are part of what QML sees.
  return {{QStringLiteral("valid"), intent.valid},
          {QStringLiteral("jid"), QString::fromStdString(intent.jid)},
          {QStringLiteral("action"), static_cast<int>(intent.action)},
          {QStringLiteral("name"), QString::fromStdString(intent.name)},
          {QStringLiteral("group"), QString::fromStdString(intent.group)},
          {QStringLiteral("body"), QString::fromStdString(intent.body)},
          {QStringLiteral("type"), QString::fromStdString(intent.type)},
          {QStringLiteral("node"), QString::fromStdString(intent.node)}};
}

QVariantMap TessarinXmppUriRouter::parse(const QString& uri) const {
  return route_intent_map(parse_xmpp_uri(uri.toStdString()));
}

}  // namespace tessarin::gui::xmpp_uri_router
