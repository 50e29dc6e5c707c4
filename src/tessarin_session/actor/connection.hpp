#pragma once

// The session's hold on the current connection: the outbound handle of the owner task, the IQ
// waiters (IQ id to one-shot channel) and the archive-result collectors (query id to
// collector). The registries are not bound to one stream: every change of stream cancels them
// explicitly. Touched only on the session actor's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rt/oneshot.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/ops/iq_outcome.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"

namespace tessarin_session::actor {

namespace ops {

// The answer to one archive page query.
struct MamOutcome {
  // The final result arrived: its <fin/> and the results collected for the query.
  struct Page {
    xmpp::Element fin;
    std::vector<xmpp::xep::mam::Result> results;
  };
  // The anchor of the query is not in the archive.
  struct AnchorNotFound {};
  // The room's queries were cancelled.
  struct Cancelled {};
  struct Failed {
    std::string message;
  };
  std::variant<Page, AnchorNotFound, Cancelled, Failed> value;
};

// One running archive page query.
struct MamCollector {
  // Answers the waiting query; absent: nobody waits.
  std::optional<rt::oneshot::Sender<MamOutcome>> tx;
  // The connection epoch in which the query started.
  std::uint64_t epoch = 0;
  // The archive (a room), or the `with` of a query of the own archive.
  std::string chat_jid;
  std::vector<xmpp::xep::mam::Result> results;
  // The id of the query's IQ, on which its final answer is matched.
  std::string iq_id;
  // Where the query's IQ went: a room or an archive service; empty for the own archive. Only
  // what comes from there answers the query.
  std::string archive;
};

}  // namespace ops

class Connection {
 public:
  // The owner task's outbound handle; none between connections.
  std::optional<tessarin_proto::transport::XmppSender> sender;

  // Registers a waiter; an earlier one under the same id is replaced and its channel closed.
  // `to` is the request's addressee: only an answer from there settles the waiter.
  void register_waiter(std::string id, rt::oneshot::Sender<ops::IqOutcome> tx,
                       std::optional<xmpp::Jid> to);
  // Removes (and closes) the waiter of the id, if any.
  void remove_waiter(std::string_view id);
  // Offers a received IQ to the waiters: nothing when a result or error answered a waiter (the
  // IQ is consumed), the IQ unchanged otherwise: a request, an IQ whose id nobody waits for,
  // or an answer from another sender than the request's addressee (the waiter waits on).
  // `own_bare_jid` is the account's bare JID, which answers requests sent without `to`.
  std::optional<xmpp::Element> resolve_waiter(xmpp::Element iq, std::string_view own_bare_jid);
  // Answers every waiter with IqError::failed(reason) and empties the registry.
  void cancel_iq_waiters(std::string_view reason);
  std::size_t waiter_count() const { return waiters_.size(); }

  // Inserts a collector; one under the same query id is replaced (and its channel closed).
  void insert_mam_collector(std::string query_id, ops::MamCollector collector);
  std::optional<ops::MamCollector> remove_mam_collector(std::string_view query_id);
  ops::MamCollector* mam_collector_mut(std::string_view query_id);
  // The query id of the collector whose query was sent with this IQ id; null when none.
  const std::string* mam_query_for_iq(std::string_view iq_id) const;
  // Answers every collector that has a channel with MamOutcome::Failed(reason) and empties the
  // registry.
  void cancel_mam_collectors(std::string_view reason);
  // Answers the collectors of one room with MamOutcome::Cancelled and removes them.
  void cancel_room_mam(std::string_view room_jid);
  std::size_t mam_collector_count() const { return mam_collectors_.size(); }

 private:
  struct Waiter {
    rt::oneshot::Sender<ops::IqOutcome> tx;
    std::optional<xmpp::Jid> to;
  };

  std::unordered_map<std::string, Waiter> waiters_;
  std::unordered_map<std::string, ops::MamCollector> mam_collectors_;
};

// Whether an answer from `from` (none: the attribute is absent) may settle a request sent to
// `to` by the account `own_bare_jid`. A request without `to`, or to the own bare JID, is
// answered by the account's server for it: without `from`, from the bare JID or from its
// domain. Any other request only by its addressee.
bool answers_request(const std::optional<xmpp::Jid>& to, const std::optional<xmpp::Jid>& from,
                     std::string_view own_bare_jid);

}  // namespace tessarin_session::actor
