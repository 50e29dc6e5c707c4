// The controller's plain queries: presence, pending subscriptions, privacy, data usage and
// diagnostics. Each answer becomes a signal; rows become maps with the keys the pages read,
// counters as doubles and times as 64-bit integers.

#include <QVariantList>
#include <QVariantMap>

#include <type_traits>
#include <utility>

#include "tessarin/gui/controller/handlers.hpp"

namespace tessarin::gui::controller {

namespace {

namespace msg = tessarin_app::commands::messages;
namespace diag = tessarin_data::db::diagnostics;
namespace usage = tessarin_data::db::data_usage;

// Reads the bytes as UTF-8, as fromStdString does.
QString row_text(const std::string& text) {
  return QString::fromStdString(text);
}

// A double holds whole numbers exactly up to 2^53, which is 9007199254740992; a counter of
// 9007199254740993 would arrive as 9007199254740992.
QVariant row_count(std::uint64_t value) {
  return static_cast<double>(value);
}

// The type is spelled out because std::int64_t is long on some platforms, for which QVariant has
// no constructor of its own, while qint64 is long long.
QVariant row_time(std::int64_t value) {
  return QVariant::fromValue<qint64>(value);
}

// Builds one map per row and keeps the order of the rows, so any ranking in the reply survives. An
// empty vector gives an empty list, which the callers still emit.
template <class Row, class Convert>
QVariantList row_maps(const std::vector<Row>& rows, Convert convert) {
  QVariantList list;
  // Only sets capacity, to avoid growing the list row by row; the list stays empty until the loop
  // fills it.
  list.reserve(static_cast<int>(rows.size()));
  for (const Row& row : rows) list.push_back(convert(row));
  return list;
}

QVariantList usage_maps(const std::vector<usage::UsageRow>& rows) {
  return row_maps(rows, [](const usage::UsageRow& r) {
    return QVariantMap{{"bucketStart", row_time(r.bucket_start)},
                       {"direction", row_text(r.direction)},
                       {"category", row_text(r.category)},
                       {"bytes", row_count(r.bytes)},
                       {"events", row_count(r.events)}};
  });
}

// The std::type_identity argument is an empty tag that picks the overload by request type. The
// reply type alone would not do, because three of the requests answer with a plain bool. No
// request object is needed, which matters since the message has been moved away by the time the
// answer is applied.
void apply_plain(TessarinController& m, std::type_identity<msg::RequestSelfPresence>,
                 const msg::SelfPresence& reply) {
  int availability = static_cast<int>(reply.availability);
  // Stored before the signal goes out, so a directly connected slot that reads the controller sees
  // the new availability. A failed delivery comes through here too and stores the default reply's
  // availability.
  m.set_self_availability(availability);
  emit m.selfPresenceLoaded(availability, row_text(reply.status));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestPendingSubscriptions>,
                 const std::vector<tessarin_core::models::PendingSubscription>& reply) {
  // The JID is a typed value here and has to be turned into text with str(), unlike the plain
  // string JIDs in the location rows.
  emit m.pendingSubscriptionsLoaded(row_maps(reply, [](const auto& r) {
    return QVariantMap{{"jid", row_text(r.jid.str())}, {"nick", row_text(r.nick)}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::ReconcilePrivacyPolicy>,
                 bool reply) {
  // False also stands for a request that could not be delivered, as the default bool is false; a
  // receiver cannot tell the two apart from this signal.
  emit m.privacyPolicyReconciled(reply);
}

void apply_plain(TessarinController& m, std::type_identity<msg::ClearDataUsage>, bool reply) {
  emit m.dataUsageCleared(reply);
}

void apply_plain(TessarinController& m, std::type_identity<msg::ClearAnalytics>, bool reply) {
  emit m.analyticsCleared(reply);
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestDataUsage>,
                 const std::vector<usage::UsageRow>& reply) {
  emit m.dataUsageLoaded(usage_maps(reply));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestUsageHourOfDay>,
                 const std::vector<usage::HourBucketRow>& reply) {
  // The hour goes through row_time only to become a 64-bit integer. A row with hour 13, 2048 bytes
  // and 3 events becomes hour 13 as an integer, with bytes 2048.0 and events 3.0 as doubles.
  emit m.usageHourOfDayLoaded(row_maps(reply, [](const usage::HourBucketRow& r) {
    return QVariantMap{
        {"hour", row_time(r.hour)}, {"bytes", row_count(r.bytes)}, {"events", row_count(r.events)}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestDataUsageOperations>,
                 const std::vector<usage::UsageOperationRow>& reply) {
  // Nothing is summed here: each reply row stays its own map with its own direction, so a total
  // over directions is left to the receiver.
  emit m.dataUsageOperationsLoaded(row_maps(reply, [](const usage::UsageOperationRow& r) {
    return QVariantMap{{"operation", row_text(r.operation)},
                       {"direction", row_text(r.direction)},
                       {"bytes", row_count(r.bytes)},
                       {"events", row_count(r.events)}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestDataUsagePeers>,
                 const std::vector<usage::UsagePeerRow>& reply) {
  emit m.dataUsagePeersLoaded(row_maps(reply, [](const usage::UsagePeerRow& r) {
    return QVariantMap{{"peerId", row_text(r.peer_id)},
                       {"peerKind", row_text(r.peer_kind)},
                       {"displayName", row_text(r.display_name)},
                       {"direction", row_text(r.direction)},
                       {"bytes", row_count(r.bytes)},
                       {"events", row_count(r.events)}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestTopPeers>,
                 const std::vector<usage::UsageTopPeerRow>& reply) {
  // These maps have no direction key, unlike those of dataUsagePeersLoaded, so the two lists are
  // not interchangeable. The rows are not sorted here; their order is that of the reply.
  emit m.topPeersLoaded(row_maps(reply, [](const usage::UsageTopPeerRow& r) {
    return QVariantMap{{"peerId", row_text(r.peer_id)},
                       {"peerKind", row_text(r.peer_kind)},
                       {"displayName", row_text(r.display_name)},
                       {"bytes", row_count(r.bytes)},
                       {"events", row_count(r.events)}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestConnectionHealth>,
                 const std::vector<diag::DiagnosticSummaryRow>& reply) {
  // The reason is optional in the row, but value_or keeps its key present in each map, so a reader
  // need not check for a missing entry.
  emit m.connectionHealthLoaded(row_maps(reply, [](const diag::DiagnosticSummaryRow& r) {
    return QVariantMap{{"category", row_text(r.category)},
                       {"event", row_text(r.event)},
                       {"reason", row_text(r.reason.value_or(""))},
                       {"count", row_count(r.count)}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestReconnectEvents>,
                 const std::vector<diag::DiagnosticEventRow>& reply) {
  emit m.reconnectEventsLoaded(row_maps(reply, [](const diag::DiagnosticEventRow& r) {
    // This time is sent as a double, while the other times in these maps go through row_time. A
    // change to either form alters the variant type the receiver gets.
    return QVariantMap{{"occurredAt", static_cast<double>(r.occurred_at)},
                       {"category", row_text(r.category)},
                       {"event", row_text(r.event)},
                       {"reason", row_text(r.reason.value_or(""))}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestReconnectSessions>,
                 const std::vector<diag::ReconnectSession>& reply) {
  emit m.reconnectSessionsLoaded(row_maps(reply, [](const diag::ReconnectSession& r) {
    // The number of resumes is sent as a 64-bit integer through row_time, not as a double like the
    // byte and event counters. The two flags stay booleans.
    return QVariantMap{{"start", row_time(r.start)},
                       {"end", row_time(r.end)},
                       {"resumes", row_time(static_cast<std::int64_t>(r.resumes))},
                       {"endReason", row_text(r.end_reason)},
                       {"ongoing", r.ongoing},
                       {"startApprox", r.start_approx}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestReconnectCounts>,
                 const std::vector<diag::DayCountRow>& reply) {
  emit m.reconnectCountsLoaded(row_maps(reply, [](const diag::DayCountRow& r) {
    // The row's n appears under the key count, and bucketStart has the same key and type as in the
    // data usage rows.
    return QVariantMap{{"bucketStart", row_time(r.bucket_start)},
                       {"count", static_cast<double>(r.n)}};
  }));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestPublishedLocation>,
                 const std::optional<tessarin_core::models::PublishedLocation>& reply) {
  // With no published location the map stays empty and is still emitted, so the receiver learns
  // that there is none. It must look for missing keys, because latitude 0 with longitude 0 is a
  // real position and cannot serve as the mark.
  QVariantMap location;
  if (reply) {
    location = {{"latitude", reply->latitude},
                {"longitude", reply->longitude},
                {"label", row_text(reply->label)},
                {"updatedAt", row_time(reply->updated_at)}};
  }
  emit m.publishedLocationLoaded(location);
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestLocationRecipients>,
                 const std::vector<std::string>& reply) {
  // Goes through the function declared in the header, so the rows have the same shape wherever
  // that function is used.
  emit m.locationRecipientsLoaded(location_recipient_maps(reply));
}

void apply_plain(TessarinController& m, std::type_identity<msg::RequestContactLocations>,
                 const std::vector<tessarin_core::models::ContactMapRow>& reply) {
  QVariantList rows = row_maps(reply, [](const tessarin_core::models::ContactMapRow& r) {
    return QVariantMap{{"jid", row_text(r.jid)},     {"displayName", row_text(r.display_name)},
                       {"latitude", r.latitude},     {"longitude", r.longitude},
                       {"label", row_text(r.label)}, {"updatedAt", row_time(r.updated_at)},
                       {"encrypted", r.encrypted},   {"photo", row_text(r.photo)}};
  });
  // The sharers are replaced before the signal, so a directly connected slot finds the controller
  // already in step with the rows. The reply replaces the whole set: an empty one, including that
  // of a failed delivery, leaves no sharers.
  m.replace_location_sharers(reply);
  emit m.contactLocationsLoaded(rows);
}

}  // namespace

// Defined outside the unnamed namespace because the header declares it for other callers.
QVariantList location_recipient_maps(const std::vector<std::string>& jids) {
  return row_maps(jids, [](const std::string& jid) { return QVariantMap{{"jid", row_text(jid)}}; });
}

// Takes the route to the command actor from the controller, asks, waits, and passes the answer to
// the apply_plain overload chosen by M. The sender gets the same answer that the signal shows.
template <class M>
requires kPlainQuery<M> rt::Task<rt::reply_t<M>> Handlers::handle(Actor& actor, M message,
                                                                  Context& ctx) {
  using Reply = rt::reply_t<M>;
  tessarin::actor::CommandRoute<M> route;
  // with_model must come first, since it fills the route that the second test reads. Either
  // failure returns the default reply without any signal, so a page waiting for one hears nothing
  // in that case.
  if (!actor.with_model(ctx,
                        [&](TessarinController& model) {
                          route = tessarin::actor::CommandRoute<M>::of(model);
                        }) ||
      !route.command) {
    co_return Reply{};
  }
  auto asking = route.ask(std::move(message));
  auto reply = co_await std::move(asking);
  // Unlike the early return above, a failed delivery continues with a default reply, and the
  // signal is emitted with that empty value.
  Reply answer = reply ? std::move(*reply) : Reply{};
  // The answer is lent to apply_plain by const reference and so is still whole for the co_return.
  // If the controller went away during the wait, only the signal is lost.
  actor.with_model(
      ctx, [&](TessarinController& model) { apply_plain(model, std::type_identity<M>{}, answer); });
  co_return answer;
}

// The template's body is visible only in this source file, so each query type needs an explicit
// instantiation here; without it, callers elsewhere compile but fail to link. A new plain query
// takes a kPlainQuery specialization, an apply_plain overload and a line here.
template rt::Task<msg::SelfPresence> Handlers::handle(Actor&, msg::RequestSelfPresence, Context&);
template rt::Task<std::vector<tessarin_core::models::PendingSubscription>> Handlers::handle(
    Actor&, msg::RequestPendingSubscriptions, Context&);
// The return type written out must equal rt::reply_t of the message, or the line matches no
// template and does not compile.
template rt::Task<bool> Handlers::handle(Actor&, msg::ReconcilePrivacyPolicy, Context&);
template rt::Task<bool> Handlers::handle(Actor&, msg::ClearDataUsage, Context&);
template rt::Task<bool> Handlers::handle(Actor&, msg::ClearAnalytics, Context&);
template rt::Task<std::vector<usage::UsageRow>> Handlers::handle(Actor&, msg::RequestDataUsage,
                                                                 Context&);
template rt::Task<std::vector<usage::HourBucketRow>> Handlers::handle(Actor&,
                                                                      msg::RequestUsageHourOfDay,
                                                                      Context&);
template rt::Task<std::vector<usage::UsageOperationRow>> Handlers::handle(
    Actor&, msg::RequestDataUsageOperations, Context&);
template rt::Task<std::vector<usage::UsagePeerRow>> Handlers::handle(Actor&,
                                                                     msg::RequestDataUsagePeers,
                                                                     Context&);
template rt::Task<std::vector<usage::UsageTopPeerRow>> Handlers::handle(Actor&,
                                                                        msg::RequestTopPeers,
                                                                        Context&);
template rt::Task<std::vector<diag::DiagnosticSummaryRow>> Handlers::handle(
    Actor&, msg::RequestConnectionHealth, Context&);
template rt::Task<std::vector<diag::DiagnosticEventRow>> Handlers::handle(
    Actor&, msg::RequestReconnectEvents, Context&);
template rt::Task<std::vector<diag::ReconnectSession>> Handlers::handle(
    Actor&, msg::RequestReconnectSessions, Context&);
template rt::Task<std::vector<diag::DayCountRow>> Handlers::handle(Actor&,
                                                                   msg::RequestReconnectCounts,
                                                                   Context&);
// The default reply for this query is an empty optional, which apply_plain turns into the empty
// map.
template rt::Task<std::optional<tessarin_core::models::PublishedLocation>> Handlers::handle(
    Actor&, msg::RequestPublishedLocation, Context&);
template rt::Task<std::vector<std::string>> Handlers::handle(Actor&, msg::RequestLocationRecipients,
                                                             Context&);
template rt::Task<std::vector<tessarin_core::models::ContactMapRow>> Handlers::handle(
    Actor&, msg::RequestContactLocations, Context&);

}  // namespace tessarin::gui::controller
