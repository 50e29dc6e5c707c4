#pragma once

// The QML forms of the command actor's own reply records (the shared records' forms are
// tessarin_core::qvariant's): the draft of a chat and one channel item.

#include <QVariantMap>

#include "tessarin_app/commands/messages/channels.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"

namespace tessarin::gui {

// "success" (always true), "chatId", "text" (empty without a draft), "message" (always empty).
QVariantMap to_map(const tessarin_app::commands::LoadDraftResult& draft);
// Empty without an item; else "itemId", "title", "body", "authorName", "link", "publishedTs"
// (64-bit), in that order.
QVariantMap to_map(const tessarin_app::commands::ChannelItemResult& result);

}  // namespace tessarin::gui
