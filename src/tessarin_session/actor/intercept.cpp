/*
 * Sorts archive traffic out of the received stanzas, follows the presences of rooms being joined
 * and renders stanzas for the debug log. An archive query gathers in a collector held by the
 * actor's connection: messages append results to it, and the answering IQ removes it and sends one
 * outcome through its tx. Results therefore have to come before that IQ; a later one finds no
 * collector and is dropped. A stanza passed by value comes back when it is still to be routed, and
 * nullopt means it ended here. The join and logging functions only read the stanza.
 */
#include "tessarin_session/actor/intercept.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/jid_text.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"

namespace tessarin_session::actor::intercept {
namespace {

constexpr std::string_view kInterceptHandlersTarget = "tessarin_session::actor::handlers";
constexpr std::string_view kJingleNs = "urn:xmpp:jingle:1";
constexpr std::string_view kIbbNs = "http://jabber.org/protocol/ibb";
constexpr std::string_view kSocks5Ns = "http://jabber.org/protocol/bytestreams";

namespace mam = xmpp::xep::mam;

// Whether the stanza comes from the query's archive: the own archive answers without `from`
// or from the own bare JID, any other archive from its bare address; a full address never.
bool from_archive(const xmpp::Element& stanza, const ops::MamCollector& collector,
                  std::string_view own_bare) {
  const auto from = stanza.attr("from");
  // An empty archive name marks the own archive, the one case where a missing `from` is accepted.
  if (collector.archive.empty()) return !from || *from == own_bare;
  return from && *from == collector.archive;
}

std::optional<xmpp::Element> intercept_archive_iq(XmppActor& actor, xmpp::Element iq,
                                                  std::string_view own_bare) {
  const auto type = xmpp::iq_type(iq);
  // Get and Set are requests, so they can't end a query even if their id equals that of a running
  // one.
  if (type != xmpp::IqType::Result && type != xmpp::IqType::Error) return iq;
  const std::string id(iq.attr("id").value_or(""));
  const std::string* query_id = actor.conn.mam_query_for_iq(id);
  if (!query_id) return iq;
  const ops::MamCollector* found = actor.conn.mam_collector_mut(*query_id);
  // The sender is checked before the collector is removed: an answer with the right id from
  // another address goes back for routing, and the query keeps running.
  if (!found || !from_archive(iq, *found, own_bare)) return iq;
  std::optional<ops::MamCollector> collector = actor.conn.remove_mam_collector(*query_id);
  // With no tx nobody can be told the outcome, but the collector is already gone and the IQ still
  // counts as consumed.
  if (!collector->tx) return std::nullopt;
  ops::MamOutcome outcome;
  if (type == xmpp::IqType::Result) {
    const xmpp::Element* fin = nullptr;
    // Takes the first child only; an empty result, or one that starts with another element, ends
    // as "malformed MAM fin".
    for (const auto& child : iq.children()) {
      fin = &child;
      break;
    }
    if (fin && mam::is_fin(*fin)) {
      outcome.value = ops::MamOutcome::Page{*fin, std::move(collector->results)};
    } else {
      outcome.value = ops::MamOutcome::Failed{"malformed MAM fin"};
    }
  } else {
    const xmpp::Element* error = iq.child("error", iq.ns());
    // A missing error element becomes a failed parse, so both cases share the branch below and
    // report "MAM iq error: none".
    auto parsed = error ? xmpp::StanzaError::parse(*error)
                        : base::Result<xmpp::StanzaError>(base::Error("no error element"));
    // Kept apart from the other failures so that the receiver can tell a missing anchor from a
    // query that failed.
    if (parsed && parsed->condition == xmpp::StanzaErrorCondition::ItemNotFound) {
      outcome.value = ops::MamOutcome::AnchorNotFound{};
    } else {
      outcome.value = ops::MamOutcome::Failed{
          "MAM iq error: " +
          (parsed ? std::string(xmpp::condition_name(parsed->condition)) : std::string("none"))};
    }
  }
  collector->tx->send(std::move(outcome));
  return std::nullopt;
}

// "registration-required" -> "RegistrationRequired".
std::string capitalised_condition(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '-') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace

std::pair<std::string, tessarin_proto::events::MucJoinFailureKind> join_failure_of(
    const xmpp::Element& presence) {
  using Kind = tessarin_proto::events::MucJoinFailureKind;
  for (const auto& child : presence.children()) {
    if (child.name() != "error") continue;
    auto error = xmpp::StanzaError::parse(child);
    // An error child that doesn't parse is skipped, and a later one can still supply the reason.
    if (!error) continue;
    // Conflict is tested first, so it gives NickConflict whatever its type. Otherwise the type
    // decides: registration-required with type auth is Denied, while a condition with type wait is
    // Transient.
    const Kind kind = error->condition == xmpp::StanzaErrorCondition::Conflict ? Kind::NickConflict
                      : error->type != xmpp::ErrorType::Wait                   ? Kind::Denied
                                                                               : Kind::Transient;
    return {"join rejected: " + capitalised_condition(xmpp::condition_name(error->condition)),
            kind};
  }
  return {"join rejected by the room", Kind::Transient};
}

void note_join_presence(XmppActor& actor, const xmpp::Element& presence) {
  const auto from = presence.attr("from");
  if (!from) return;
  const std::string room = tessarin_core::bare_jid(*from);
  // Counting comes before the filters below, so error presences and those of occupants count too;
  // a false result ends the work here.
  if (!actor.muc.count_join_presence(room)) return;
  if (xmpp::presence_type(presence) != xmpp::PresenceType::Error) return;
  // An error from room@host/nick stops here; only one from the bare room@host fails the join.
  if (from->find('/') != std::string_view::npos) return;
  auto [reason, kind] = join_failure_of(presence);
  // Logged before publishing, because the event moves `reason` away.
  base::log::warn(kInterceptHandlersTarget, "MUC join: {} error presence from bare room JID: {}",
                  room, reason);
  actor.bus.do_send(
      tessarin_proto::events::PublishEvent::from(tessarin_proto::events::MucJoinFailed{
          .chat_id = room, .name = room, .message = std::move(reason), .failure = kind}));
}

std::optional<xmpp::Element> intercept_mam(XmppActor& actor, xmpp::Element stanza) {
  const std::string own_bare = actor.routing_account();
  // A stanza of unrecognised kind is treated like a presence and comes back unchanged.
  switch (xmpp::stanza_kind(stanza).value_or(xmpp::StanzaKind::Presence)) {
    case xmpp::StanzaKind::Iq: {
      // Waiters get the IQ first; only what they leave is matched against the archive queries.
      std::optional<xmpp::Element> left = actor.conn.resolve_waiter(std::move(stanza), own_bare);
      if (!left) return std::nullopt;
      return intercept_archive_iq(actor, std::move(*left), own_bare);
    }
    case xmpp::StanzaKind::Message: {
      std::optional<mam::Result> result = mam::Result::first_of(stanza);
      if (!result) return stanza;
      // A message carrying an archive result is never live traffic, whoever sent it.
      if (ops::MamCollector* collector =
              actor.conn.mam_collector_mut(result->query_id.value_or(std::string()));
          collector && from_archive(stanza, *collector, own_bare)) {
        // Results stay in arrival order until the closing IQ moves them into the page.
        collector->results.push_back(std::move(*result));
      }
      return std::nullopt;
    }
    case xmpp::StanzaKind::Presence:
      return stanza;
  }
  return stanza;
}

std::string inbound_stanza_line(const xmpp::Element& stanza) {
  const std::string_view kind = stanza.name();
  const std::string id(stanza.name() == "presence" ? "" : stanza.attr("id").value_or(""));
  const xmpp::Element* first = nullptr;
  for (const auto& child : stanza.children()) {
    first = &child;
    break;
  }
  // Requests of type set that start a jingle, in-band or bytestream payload get a line with their
  // sid, to follow one transfer through the log. The check of `first` also lets `attr` dereference
  // it.
  if (first && kind == "iq" && xmpp::iq_type(stanza) == xmpp::IqType::Set) {
    const auto attr = [&](std::string_view name, std::string_view missing) {
      return std::string(first->attr(name).value_or(missing));
    };
    if (first->name() == "jingle" && first->ns() == kJingleNs) {
      return fmt::format(
          "inbound stanza: kind={} id={} payload=jingle namespace={} action={} sid={}"
          " raw=<redacted>",
          kind, id, first->ns(), attr("action", "unknown"), attr("sid", "unknown"));
    }
    if (first->ns() == kIbbNs &&
        (first->name() == "open" || first->name() == "data" || first->name() == "close")) {
      return fmt::format(
          "inbound stanza: kind={} id={} payload={} namespace={} sid={}"
          " raw=<redacted>",
          kind, id, first->name(), first->ns(), attr("sid", "unknown"));
    }
    if (first->name() == "query" && first->ns() == kSocks5Ns) {
      return fmt::format(
          "inbound stanza: kind={} id={} payload=query namespace={} sid={} raw=<redacted>", kind,
          id, first->ns(), attr("sid", "none"));
    }
  }
  // The shape only: which elements came, never what they say.
  std::string shape;
  // Visits direct children only and adds a namespace where it differs from the stanza's: a body
  // followed by a jingle element gives "body,jingle[urn:xmpp:jingle:1]".
  for (const auto& child : stanza.children()) {
    if (!shape.empty()) shape += ",";
    shape += child.name();
    if (!child.ns().empty() && child.ns() != stanza.ns()) shape += "[" + child.ns() + "]";
  }
  return fmt::format("inbound stanza: kind={} id={} type={} payload={} raw=<redacted>", kind, id,
                     stanza.attr("type").value_or(""), shape);
}

void log_inbound_stanza(const xmpp::Element& stanza) {
  // Checked up front because the line is built as an argument, before the logger could discard it.
  if (!base::log::enabled(base::log::Level::Debug, kInterceptHandlersTarget)) return;
  base::log::debug(kInterceptHandlersTarget, "{}", inbound_stanza_line(stanza));
}

}  // namespace tessarin_session::actor::intercept
