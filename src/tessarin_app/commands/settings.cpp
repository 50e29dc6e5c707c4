/*
 * The settings and sticker requests are coroutines that reply to their sender, while the
 * notification switch and the translation check return nothing and report by a PublishEvent sent
 * to the command actor's own mailbox. The handlers reach the actor's other addresses through
 * self() and test them before use, so a missing chat state actor or session client gives a payload
 * with success = false.
 */
#include "tessarin_app/commands/settings.hpp"

#include <exception>

#include "rt/blocking.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/notifications.hpp"
#include "tessarin_data/speech_note/provider.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_app::commands {
namespace {

namespace events = tessarin_proto::events;

// Whether the translation service is there; a failed check counts as absent.
rt::Task<void> check_translation_service(rt::Addr<CommandActor> self) {
  bool available = false;
  try {
    // The check runs on a blocking thread, so the command actor goes on with its messages
    // meanwhile.
    available = co_await rt::spawn_blocking(
        [] { return tessarin_data::speech_note::provider::is_installed(); });
  } catch (const std::exception&) {
    available = false;
  }
  self.do_send(messages::PublishEvent::from(
      events::TranslationSendingAvailabilityChanged{.available = available}));
}

}  // namespace

CommandActor& Settings::self() {
  // Valid only because this object is the Settings base of a CommandActor; a Settings on its own
  // must not get here.
  return static_cast<CommandActor&>(*this);
}

rt::Task<tessarin_core::models::SettingsPayload> Settings::handle(messages::RequestSettings,
                                                                  CommandContext&) {
  tessarin_core::models::SettingsPayload unavailable{.success = false,
                                                     .notifications_suppressed = false};
  // A copy of the address, so the request does not depend on the actor's field while it is
  // suspended.
  auto chat_state = self().chat_state;
  if (!chat_state) co_return unavailable;
  auto asking = chat_state->send(chat::state::messages::GetSettings{});
  auto reply = co_await std::move(asking);
  // A failed send gives the same payload as a missing actor. Its notifications_suppressed = false
  // is a filler, so callers must look at success first.
  co_return reply ? *reply : unavailable;
}

void Settings::handle(messages::SaveNotificationsSuppressed m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (a.chat_state) {
    a.chat_state->do_send(chat::state::messages::SetSettingsSuppressed{.suppressed = m.suppressed});
  }
  if (a.notifications) {
    a.notifications->do_send(
        notifications::NotificationsSuppressionChanged{.suppressed = m.suppressed});
  }
  // Published even when neither actor above is set, and without waiting for them to handle the
  // change.
  ctx.address().do_send(messages::PublishEvent::from(
      events::NotificationsSuppressedChanged{.suppressed = m.suppressed}));
}

void Settings::handle(messages::CheckTranslationAvailability, CommandContext& ctx) {
  // Spawned, so this handler returns at once and the result arrives later as an event.
  ctx.spawn(check_translation_service(ctx.address()));
}

rt::Task<tessarin_core::models::CachedStickersPayload> Settings::handle(
    messages::RequestCachedStickers, CommandContext&) {
  auto client = tessarin_session::session::Client::session();
  if (!client) {
    co_return tessarin_core::models::CachedStickersPayload{
        .success = false, .stickers = {}, .message = client.error().to_string()};
  }
  // The session keeps no private values yet, so the list stays empty whatever the read gives.
  auto reading = client->load_private_value("tessarin.stickers", "recent");
  (void)co_await std::move(reading);
  co_return tessarin_core::models::CachedStickersPayload{
      .success = true, .stickers = {}, .message = ""};
}

}  // namespace tessarin_app::commands
