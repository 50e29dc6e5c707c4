/*
 * Matches incoming answers to the requests that wait for them, by IQ id for plain requests and by
 * query id for archive pages. An entry leaves its map before its channel is answered, so a request
 * is settled at most once. Cancelling answers the waiting side with a reason instead of leaving it
 * to wait.
 */
#include "tessarin_session/actor/connection.hpp"

#include <utility>

#include "xmpp/stanza.hpp"

namespace tessarin_session::actor {

bool answers_request(const std::optional<xmpp::Jid>& to, const std::optional<xmpp::Jid>& from,
                     std::string_view own_bare_jid) {
  const bool to_own_account = !to || (to->is_bare() && to->str() == own_bare_jid);
  // Applies to requests sent to others, a full JID of the own account included: an answer without
  // a sender does not count, and the sender must match exactly, resource and all.
  if (!to_own_account) return from && *from == *to;
  if (!from) return true;
  if (from->str() == own_bare_jid) return true;
  auto own = xmpp::BareJid::parse(own_bare_jid);
  // The account's bare domain is accepted, but not another user there, nor the domain with a
  // resource. An own JID that does not parse matches nothing here.
  return own && !from->has_node() && from->is_bare() && from->domain() == own->domain();
}

void Connection::register_waiter(std::string id, rt::oneshot::Sender<ops::IqOutcome> tx,
                                 std::optional<xmpp::Jid> to) {
  waiters_.insert_or_assign(std::move(id), Waiter{std::move(tx), std::move(to)});
}

void Connection::remove_waiter(std::string_view id) {
  if (auto it = waiters_.find(std::string(id)); it != waiters_.end()) waiters_.erase(it);
}

std::optional<xmpp::Element> Connection::resolve_waiter(xmpp::Element iq,
                                                        std::string_view own_bare_jid) {
  auto id = iq.attr("id");
  if (!id) return iq;
  auto it = waiters_.find(std::string(*id));
  if (it == waiters_.end()) return iq;
  const auto type = xmpp::iq_type(iq);
  // A request that happens to carry a waited-for id is routed as a request.
  if (type != xmpp::IqType::Result && type != xmpp::IqType::Error) return iq;
  auto from = xmpp::stanza_from(iq);
  // The id alone is not enough, since another sender could use the same one. On a mismatch the
  // waiter stays registered for the real answer.
  if (!from || !answers_request(it->second.to, *from, own_bare_jid)) return iq;

  // Moved out first, because erasing the entry destroys it.
  Waiter waiter = std::move(it->second);
  waiters_.erase(it);
  if (type == xmpp::IqType::Result) {
    // Only the first child is passed on; a result without children is still a success, with no
    // payload.
    std::optional<xmpp::Element> payload;
    if (const xmpp::Element* child = iq.children().first()) payload = *child;
    waiter.tx.send(ops::IqOutcome(std::move(payload)));
  } else {
    auto error = xmpp::StanzaError::of(iq);
    // An error reply without a readable error element still fails the request, with a default
    // StanzaError.
    waiter.tx.send(std::unexpected(
        ops::IqError::error_reply(error ? std::move(*error) : xmpp::StanzaError{})));
  }
  return std::nullopt;
}

void Connection::cancel_iq_waiters(std::string_view reason) {
  // The registry is emptied before the answers go out, so the loop runs over a private map.
  auto waiters = std::exchange(waiters_, {});
  for (auto& [id, waiter] : waiters) {
    waiter.tx.send(std::unexpected(ops::IqError::failed(std::string(reason))));
  }
}

void Connection::insert_mam_collector(std::string query_id, ops::MamCollector collector) {
  mam_collectors_.insert_or_assign(std::move(query_id), std::move(collector));
}

std::optional<ops::MamCollector> Connection::remove_mam_collector(std::string_view query_id) {
  auto it = mam_collectors_.find(std::string(query_id));
  if (it == mam_collectors_.end()) return std::nullopt;
  ops::MamCollector collector = std::move(it->second);
  mam_collectors_.erase(it);
  return collector;
}

const std::string* Connection::mam_query_for_iq(std::string_view iq_id) const {
  // The map is keyed by query id, so finding an IQ id takes a walk through it. The returned
  // pointer refers to the map's own key and is valid only until that collector is removed.
  for (const auto& [query_id, collector] : mam_collectors_) {
    if (collector.iq_id == iq_id) return &query_id;
  }
  return nullptr;
}

ops::MamCollector* Connection::mam_collector_mut(std::string_view query_id) {
  auto it = mam_collectors_.find(std::string(query_id));
  return it == mam_collectors_.end() ? nullptr : &it->second;
}

void Connection::cancel_mam_collectors(std::string_view reason) {
  auto collectors = std::exchange(mam_collectors_, {});
  for (auto& [id, collector] : collectors) {
    // A collector without a channel has nobody to answer and is simply dropped.
    if (collector.tx) {
      collector.tx->send(ops::MamOutcome{ops::MamOutcome::Failed{std::string(reason)}});
    }
  }
}

void Connection::cancel_room_mam(std::string_view room_jid) {
  // Ids are collected first, because removing a collector inside the loop would invalidate the
  // iterator in use.
  std::vector<std::string> ids;
  for (const auto& [id, collector] : mam_collectors_) {
    if (collector.chat_jid == room_jid) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto collector = remove_mam_collector(id);
    if (collector && collector->tx) {
      collector->tx->send(ops::MamOutcome{ops::MamOutcome::Cancelled{}});
    }
  }
}

}  // namespace tessarin_session::actor
