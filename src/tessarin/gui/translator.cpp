/*
 * Passes texts from QML to gettext as UTF-8 and turns the answer back into a QString, and builds
 * the readable form of a JID.
 */
#include "tessarin/gui/translator.hpp"

#include <libintl.h>

#include <QByteArray>

#include "xmpp/jid.hpp"
#include "xmpp/xep/0106_jid_escaping.hpp"

namespace tessarin::gui {

namespace {

// gettext cannot take a text with a NUL inside: such a text is returned untranslated.
bool passable_to_gettext(const QByteArray& text) {
  return !text.contains('\0');
}

}  // namespace
}  // namespace tessarin::gui

using tessarin::gui::passable_to_gettext;

QString Translator::tr(const QString& text) const {
  QByteArray key = text.toUtf8();
  if (!passable_to_gettext(key)) return text;
  return QString::fromUtf8(gettext(key.constData()));
}

QString Translator::ctr(const QString& context, const QString& text) const {
  // gettext catalogues store a text with context under the context, the byte 4 and the text,
  // joined in that order.
  QByteArray key = context.toUtf8() + '\x04' + text.toUtf8();
  if (!passable_to_gettext(key)) return text;
  const char* translated = gettext(key.constData());
  QByteArray result(translated);
  // Without a translation gettext returns the key itself, so a separator still in the result means
  // that nothing was found. Returning it would show the context to the user.
  if (result.contains('\x04')) return text;
  return QString::fromUtf8(result);
}

QString Translator::trn(const QString& singular, const QString& plural, int n) const {
  QByteArray one = singular.toUtf8();
  QByteArray many = plural.toUtf8();
  unsigned long count = n < 0 ? 0 : static_cast<unsigned long>(n);
  // Without gettext the choice follows the English rule: 1 takes the singular, while 0 and 2 take
  // the plural.
  if (!passable_to_gettext(one) || !passable_to_gettext(many))
    return count == 1 ? singular : plural;
  return QString::fromUtf8(ngettext(one.constData(), many.constData(), count));
}

namespace tessarin::gui {

std::string display_jid(std::string_view text) {
  auto jid = xmpp::Jid::parse(text);
  if (!jid || !jid->has_node()) return std::string(text);
  auto node = xmpp::xep::jid_escaping::unescape_node(jid->node());
  if (!node) return std::string(text);
  std::string shown = *node + "@" + std::string(jid->domain());
  if (jid->is_full()) shown += "/" + std::string(jid->resource());
  return shown;
}

}  // namespace tessarin::gui
