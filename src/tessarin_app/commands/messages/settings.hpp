#pragma once

// The settings page's requests that live outside the settings file: the global switch that
// suppresses notifications and whether sending translations is available.

#include "tessarin_core/models/payloads.hpp"

namespace tessarin_app::commands::messages {

// The settings snapshot; { false, false } when the chat state actor cannot answer.
struct RequestSettings {
  using Reply = tessarin_core::models::SettingsPayload;
};

// The user switched the suppression of all notifications; NotificationsSuppressedChanged
// follows on the bus.
struct SaveNotificationsSuppressed {
  bool suppressed = false;
};

// Looks for the outside translation service; TranslationSendingAvailabilityChanged follows on
// the bus.
struct CheckTranslationAvailability {};

// The recently used stickers; a failure without a session.
struct RequestCachedStickers {
  using Reply = tessarin_core::models::CachedStickersPayload;
};

}  // namespace tessarin_app::commands::messages
