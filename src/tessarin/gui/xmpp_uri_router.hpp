#pragma once

// Turns an xmpp: address held by a page into an intent the page can act on: the entity, the
// action of the query type and its parameters. No state, properties or signals; `parse`
// answers at once and never fails (a rejected address reads valid false). Module
// tessarin::gui::xmpp_uri_router.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <string>
#include <string_view>

#include "tessarin_core/enums.hpp"

namespace tessarin::gui::xmpp_uri_router {

// The action of a query type, compared byte for byte; Unknown for any other text, None for the
// empty one.
tessarin_core::enums::XmppUriAction xmpp_uri_action_from_querytype(std::string_view type);

struct RouteIntent {
  bool valid = false;
  // The address's JID part, percent-decoded, as written.
  std::string jid;
  tessarin_core::enums::XmppUriAction action = tessarin_core::enums::XmppUriAction::None;
  std::string name;
  std::string group;
  std::string body;
  // Lower-cased.
  std::string type;
  std::string node;
};

RouteIntent parse_xmpp_uri(std::string_view uri);
// The eight keys QML reads, always all present.
QVariantMap route_intent_map(const RouteIntent& intent);

class TessarinXmppUriRouter : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE QVariantMap parse(const QString& uri) const;
};

}  // namespace tessarin::gui::xmpp_uri_router
