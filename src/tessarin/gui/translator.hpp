#pragma once

// The QML context object `i18n`: the pages' texts through the application's gettext catalogue
// (its domain, directory and locale are set up at start-up), and the display form of a JID.
// Module tessarin::gui::translator.

#include <QObject>
#include <QString>

#include <string>
#include <string_view>

// At global scope: QML and the meta-object know it as "Translator".
class Translator : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The translation of `text`, or `text` itself.
  Q_INVOKABLE QString tr(const QString& text) const;
  // The translation of `text` within the message context `context`, or `text` itself.
  Q_INVOKABLE QString ctr(const QString& context, const QString& text) const;
  // The plural form for `n` (a negative count counts as 0).
  Q_INVOKABLE QString trn(const QString& singular, const QString& plural, int n) const;
};

namespace tessarin::gui {

using ::Translator;

// The JID as shown to the user: an escaped local part unescaped (XEP-0106), rebuilt from the
// parsed domain and resource; any other text (no JID, no local part, nothing to unescape, an
// unescaped form with a leading or trailing space) comes back unchanged.
std::string display_jid(std::string_view text);

}  // namespace tessarin::gui
