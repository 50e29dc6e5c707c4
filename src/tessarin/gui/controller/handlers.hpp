#pragma once

// The controller's model actor: the messages it serves beyond forwarding (sign-in, connect,
// switch, forget, logout, suspend and resume, the own language, authentication progress), each
// forwarding to the command actor where there is one and applying the answer to the controller
// on the GUI thread. Module tessarin::gui::controller::handlers.
//
// A handler whose controller is gone logs "Model got dropped, stopping actor execution.",
// stops the actor and answers its failure value; so does the application of an answer. No
// forwarded command has a time-out.

#include <string>
#include <vector>

#include "rt/task.hpp"
#include "tessarin/gui/controller.hpp"
#include "tessarin_app/commands/messages/accounts.hpp"
#include "tessarin_app/commands/messages/analytics.hpp"
#include "tessarin_app/commands/messages/diagnostics.hpp"
#include "tessarin_app/commands/messages/lifecycle.hpp"
#include "tessarin_app/commands/messages/own_location.hpp"
#include "tessarin_app/commands/messages/presence.hpp"
#include "tessarin_app/commands/messages/roster.hpp"
#include "tessarin_app/commands/messages/statistics.hpp"
#include "tessarin_core/models/auth_progress.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin::gui::controller {

// Publishes the own language in the live session's vCard.
struct SetOwnLanguageRequested {
  std::string language;
};

// Authentication progress steps for the progress lines, queued by the event reaction.
struct AuthProgressReady {
  std::vector<tessarin_core::models::AuthProgressEvent> events;
};

// The queries whose answer the controller shows, and whose failed delivery counts as the empty
// answer (an empty list, false, no location, availability 0 with no status) without a log line.
template <class M>
inline constexpr bool kPlainQuery = false;
namespace plain_query_messages = tessarin_app::commands::messages;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestSelfPresence> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestPendingSubscriptions> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::ReconcilePrivacyPolicy> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestDataUsage> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestUsageHourOfDay> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestDataUsageOperations> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestDataUsagePeers> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestTopPeers> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestConnectionHealth> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestReconnectEvents> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestReconnectSessions> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestReconnectCounts> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::ClearDataUsage> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::ClearAnalytics> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestPublishedLocation> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestLocationRecipients> = true;
template <>
inline constexpr bool kPlainQuery<plain_query_messages::RequestContactLocations> = true;

// The rows of locationRecipientsLoaded: {"jid": JID} each.
QVariantList location_recipient_maps(const std::vector<std::string>& jids);

// The command actor's unreachable answer to a sign-in.
inline constexpr std::string_view kCommandActorUnavailable = "command actor unavailable";

struct Handlers {
  using Actor = TessarinController::Actor;
  using Context = Actor::Context;
  using SimpleResponse = tessarin_core::controller::SimpleResponse;

  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::ConnectXmppProfileRequested message,
      Context& ctx);
  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::ConnectAccountRequested message,
      Context& ctx);
  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::SwitchAccountRequested message, Context& ctx);
  static void handle(Actor& actor, tessarin_app::commands::messages::ForgetSavedProfileRequested,
                     Context& ctx);
  static rt::Task<SimpleResponse> handle(Actor& actor,
                                         tessarin_app::commands::messages::LogoutRequested,
                                         Context& ctx);
  static void handle(Actor& actor, tessarin_app::commands::messages::SuspendDisconnectRequested,
                     Context& ctx);
  static void handle(Actor& actor,
                     tessarin_app::commands::messages::SuspendReconnectRequested message,
                     Context& ctx);
  static void handle(Actor& actor, SetOwnLanguageRequested message, Context& ctx);
  // The roster actions of an xmpp: link; each answer becomes xmppUriActionFinished.
  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::AddRosterContactRequested message,
      Context& ctx);
  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::SubscribePresenceFromUriRequested message,
      Context& ctx);
  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::UnsubscribePresenceRequested message,
      Context& ctx);
  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::RemoveRosterContactRequested message,
      Context& ctx);
  static void handle(Actor& actor, AuthProgressReady message, Context& ctx);
  // Forwarded; without a command actor answered at once with entityClassified, all false.
  static void handle(Actor& actor,
                     tessarin_app::commands::messages::ClassifyEntityRequested message,
                     Context& ctx);
  // A plain query: forwarded, its answer shown by the signal of its family.
  template <class M>
  requires kPlainQuery<M>
  static rt::Task<rt::reply_t<M>> handle(Actor& actor, M message, Context& ctx);
  // The reaction to application events; the kinds it does not use pass without looking the
  // controller up.
  static void handle(Actor& actor, tessarin_proto::events::EventReceived message, Context& ctx);
};

}  // namespace tessarin::gui::controller
