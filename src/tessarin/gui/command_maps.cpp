/*
 * Copies the command actor's reply records field by field into string-keyed maps, with each
 * std::string converted from UTF-8 by qtext.
 */
#include "tessarin/gui/command_maps.hpp"

#include <QString>

namespace tessarin::gui {
namespace {

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

QVariantMap to_map(const tessarin_app::commands::LoadDraftResult& draft) {
  QVariantMap map;
  map.insert("success", true);
  map.insert("chatId", qtext(draft.chat_id));
  // The key is present even without a draft, so QML reads an empty string and not undefined.
  map.insert("text", qtext(draft.text.value_or(std::string())));
  map.insert("message", QString());
  return map;
}

QVariantMap to_map(const tessarin_app::commands::ChannelItemResult& result) {
  QVariantMap map;
  if (!result.item) return map;
  const auto& item = *result.item;
  map.insert("itemId", qtext(item.item_id));
  map.insert("title", qtext(item.title));
  map.insert("body", qtext(item.body));
  map.insert("authorName", qtext(item.author_name));
  map.insert("link", qtext(item.link));
  // Fixes the stored type to LongLong, which the test checks.
  map.insert("publishedTs", static_cast<qlonglong>(item.published_ts));
  return map;
}

}  // namespace tessarin::gui
