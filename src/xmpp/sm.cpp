/*
 * Keeps the counters and the resend queue of a stream-management session. Sent stanzas are
 * numbered and queued by record_sent(); an incoming acknowledgement passes through handle() to
 * acknowledge(), which validates the count before dropping the covered stanzas from the front. The
 * queue holds consecutive numbers ending at outbound_h_, and the numeric comparisons rely on that.
 * A snapshot copies this state, travels as JSON if needed, and either goes into resume() or, when
 * resumption fails, into lost_stanzas().
 */
#include "xmpp/sm.hpp"

#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace xmpp::sm {

namespace sm_ns = xep::stream_management;

namespace {

using Json = nlohmann::ordered_json;

StreamError protocol_error(std::string text) {
  StreamError error;
  error.condition = StreamErrorCondition::UndefinedCondition;
  error.texts.emplace("", std::move(text));
  return error;
}

// Checks an acknowledgement of `h` when `acked` stanzas were acknowledged before and `sent`
// were sent: h must lie between the two, modulo 2^32.
std::optional<StreamError> check_ack(std::uint32_t acked, std::uint32_t sent, std::uint32_t h) {
  // Distances from `acked` are compared instead of the raw values, which keeps this right across
  // the wrap. With acked = 4294967294, sent = 1 and h = 0 the distances are 2 and 3, so h is
  // accepted. Repeating the last acknowledged count gives distance 0 and also passes.
  if (static_cast<std::uint32_t>(h - acked) <= static_cast<std::uint32_t>(sent - acked)) {
    return std::nullopt;
  }
  // Outside the window, the nearer end decides which error is reported. With acked = 5 and sent =
  // 8, h = 10 is 2 above and counts as too high, while h = 3 is 2 below and counts as going
  // backwards.
  const auto above = static_cast<std::uint32_t>(h - sent);
  const auto below = static_cast<std::uint32_t>(acked - h);
  if (above <= below) return sm_ns::handled_count_too_high(h, sent);
  return protocol_error(
      fmt::format("acknowledgement went backwards: h={} after h={} was acknowledged", h, acked));
}

// Whether `seq` comes after `h` and not after `sent`, modulo 2^32.
bool after(std::uint32_t seq, std::uint32_t h, std::uint32_t sent) {
  // With h = 5 and sent = 8, numbers 6 to 8 are after h. Number 5 gives distance 0, and number 4
  // gives 4294967295, which exceeds 3.
  const auto distance = static_cast<std::uint32_t>(seq - h);
  return distance != 0 && distance <= static_cast<std::uint32_t>(sent - h);
}

// The acknowledged count below which a snapshot's stanzas begin: the one before its first
// unacknowledged stanza, or, when none were kept, as far back as the counter allows.
std::uint32_t acked_before(const Snapshot& snapshot) {
  // If the first kept stanza is 6, the server had acknowledged 5. For sequence number 0 the
  // subtraction wraps to 4294967295, as intended.
  if (!snapshot.unacked.empty()) return snapshot.unacked.front().seq - 1;
  // Without stanzas the earlier acknowledgement is unknown, so any h up to 2^31 - 1 behind
  // outbound_h is accepted. An h just above outbound_h is still refused as too high.
  return snapshot.outbound_h - std::numeric_limits<std::int32_t>::max();
}

template <class T>
base::Result<T> read_integer(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) {
    return base::fail(fmt::format("\"{}\" is missing or no integer", key));
  }
  if constexpr (std::is_unsigned_v<T>) {
    // The parser stores a negative number as signed, so the first test rejects it. The comparison
    // in 64 bits then catches values that get<T>() would truncate: 4294967296 would otherwise
    // become 0 for a 32-bit count.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      return base::fail(fmt::format("\"{}\" is out of range", key));
    }
  }
  return it->get<T>();
}

template <class T>
base::Result<std::optional<T>> read_optional(const Json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and an explicit null mean the same, so to_json's nulls read back as empty
  // optionals.
  if (it == j.end() || it->is_null()) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return base::fail(fmt::format("\"{}\" is no string", key));
    return std::optional<T>(it->get<std::string>());
  } else {
    auto value = read_integer<T>(j, key);
    if (!value) return value.error();
    return std::optional<T>(*value);
  }
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// ordered_json keeps the keys in the order they are inserted here, so equal snapshots give equal
// text.
std::string Snapshot::to_json() const {
  Json stanzas = Json::array();
  for (const auto& stanza : unacked) stanzas.push_back({{"seq", stanza.seq}, {"xml", stanza.xml}});
  Json j = {{"previd", previd},
            {"inbound_h", inbound_h},
            {"outbound_h", outbound_h},
            {"location", optional_json(location)},
            {"max_resume_secs", optional_json(max_resume_secs)},
            {"unacked", std::move(stanzas)},
            {"bound_jid", optional_json(bound_jid)},
            {"saved_at", saved_at}};
  // The strings must be valid UTF-8, because dump() throws on anything else by default.
  return j.dump();
}

base::Result<Snapshot> Snapshot::from_json(std::string_view json) {
  // Wrapping the parsing in a lambda lets each early return pass through the single place below
  // that adds the context to the error.
  auto result = [&]() -> base::Result<Snapshot> {
    // The false argument turns parse exceptions off; malformed text yields a discarded value,
    // tested on the next line.
    const Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::fail("not a JSON object");
    Snapshot out;
    auto previd = j.find("previd");
    if (previd == j.end() || !previd->is_string() || previd->get<std::string>().empty()) {
      return base::fail("\"previd\" is missing or empty");
    }
    out.previd = previd->get<std::string>();
    auto inbound = read_integer<std::uint32_t>(j, "inbound_h");
    if (!inbound) return inbound.error();
    out.inbound_h = *inbound;
    auto outbound = read_integer<std::uint32_t>(j, "outbound_h");
    if (!outbound) return outbound.error();
    out.outbound_h = *outbound;
    auto location = read_optional<std::string>(j, "location");
    if (!location) return location.error();
    out.location = std::move(*location);
    auto max = read_optional<std::uint32_t>(j, "max_resume_secs");
    if (!max) return max.error();
    out.max_resume_secs = *max;
    auto bound_jid = read_optional<std::string>(j, "bound_jid");
    if (!bound_jid) return bound_jid.error();
    out.bound_jid = std::move(*bound_jid);
    auto saved_at = read_integer<std::int64_t>(j, "saved_at");
    if (!saved_at) return saved_at.error();
    out.saved_at = *saved_at;
    // A missing "unacked" is read as an empty queue, but a null is refused, unlike for the
    // optional members.
    if (auto stanzas = j.find("unacked"); stanzas != j.end()) {
      if (!stanzas->is_array()) return base::fail("\"unacked\" is no array");
      for (const auto& stanza : *stanzas) {
        if (!stanza.is_object()) return base::fail("an unacked stanza is no object");
        auto seq = read_integer<std::uint32_t>(stanza, "seq");
        if (!seq) return seq.error();
        auto xml = stanza.find("xml");
        if (xml == stanza.end() || !xml->is_string()) return base::fail("\"xml\" is no string");
        out.unacked.push_back({*seq, xml->get<std::string>()});
      }
    }
    // Resumption compares sequence numbers by distance and needs them consecutive. With outbound_h
    // = 1 and three stanzas the expected numbers are 4294967295, 0 and 1, so a queue that spans
    // the wrap is accepted.
    for (std::size_t i = 0; i < out.unacked.size(); ++i) {
      const auto expected = static_cast<std::uint32_t>(
          out.outbound_h - static_cast<std::uint32_t>(out.unacked.size() - 1 - i));
      if (out.unacked[i].seq != expected) {
        return base::fail("unacked stanzas do not count up to outbound_h");
      }
    }
    return out;
  }();
  return std::move(result).context("stream-management snapshot");
}

std::vector<UnackedStanza> lost_stanzas(const Snapshot& snapshot, std::optional<std::uint32_t> h) {
  std::vector<UnackedStanza> lost;
  for (const auto& stanza : snapshot.unacked) {
    // Without an h, nothing is known to have arrived, so every kept stanza is returned, oldest
    // first.
    if (!h || after(stanza.seq, *h, snapshot.outbound_h)) lost.push_back(stanza);
  }
  return lost;
}

Session::Session(const sm_ns::Enabled& enabled, std::optional<std::string> bound_jid)
    : bound_jid_(std::move(bound_jid)) {
  // The session is resumable only if the server both allowed resumption and gave an id; an id
  // alone is not stored, and snapshot() then returns nothing.
  if (enabled.resume && enabled.id) id_ = enabled.id;
  location_ = enabled.location;
  max_resume_secs_ = enabled.max;
}

std::expected<Session::Resumption, StreamError> Session::resume(Snapshot snapshot,
                                                                std::uint32_t h) {
  // Checked before anything is moved out of the snapshot, since acked_before() reads its queue.
  if (auto error = check_ack(acked_before(snapshot), snapshot.outbound_h, h)) {
    return std::unexpected(std::move(*error));
  }
  Resumption out;
  Session& session = out.session;
  session.id_ = std::move(snapshot.previd);
  session.location_ = std::move(snapshot.location);
  session.max_resume_secs_ = snapshot.max_resume_secs;
  session.bound_jid_ = std::move(snapshot.bound_jid);
  session.inbound_h_ = snapshot.inbound_h;
  session.acked_h_ = h;
  // Counting restarts from h and advances with each stanza kept below, ending at the snapshot's
  // outbound_h. If no stanzas were kept, it stays at h and the next stanza sent becomes h + 1.
  session.outbound_h_ = h;
  for (auto& stanza : snapshot.unacked) {
    if (!after(stanza.seq, h, snapshot.outbound_h)) continue;
    // The text is copied here because the stanza itself is moved into the queue two lines down;
    // moving first would leave an empty resend entry.
    out.resend.push_back(stanza.xml);
    session.outbound_h_ = stanza.seq;
    session.unacked_.push_back(std::move(stanza));
  }
  return out;
}

std::uint32_t Session::record_sent(std::string xml) {
  // Incremented before queuing, so the first stanza of a new session has number 1.
  ++outbound_h_;
  unacked_.push_back({outbound_h_, std::move(xml)});
  return outbound_h_;
}

Element Session::request() {
  return sm_ns::request();
}

Element Session::answer() const {
  return sm_ns::Answer{inbound_h_}.to_element();
}

std::expected<Session::Acknowledged, StreamError> Session::acknowledge(std::uint32_t h) {
  // A refused count leaves the queue and acked_h_ unchanged.
  if (auto error = check_ack(acked_h_, outbound_h_, h)) return std::unexpected(std::move(*error));
  Acknowledged out{h, {}};
  // With 6, 7 and 8 queued and h = 7, the first two are handed to the caller and 8 stays. Stopping
  // at the first later stanza is enough because the queue is in sequence order.
  while (!unacked_.empty() && !after(unacked_.front().seq, h, outbound_h_)) {
    out.stanzas.push_back(std::move(unacked_.front()));
    unacked_.pop_front();
  }
  acked_h_ = h;
  return out;
}

std::expected<Session::Handled, StreamError> Session::handle(const Element& nonza) {
  // Answering reports inbound_h_ without changing it, so repeated requests get the same count
  // until another stanza is received.
  if (sm_ns::is_request(nonza)) return Handled{answer(), std::nullopt};
  if (sm_ns::is_answer(nonza)) {
    auto a = sm_ns::Answer::parse(nonza);
    if (!a) return std::unexpected(protocol_error(a.error().to_string()));
    auto acknowledged = acknowledge(a->h);
    if (!acknowledged) return std::unexpected(std::move(acknowledged.error()));
    return Handled{std::nullopt, std::move(*acknowledged)};
  }
  return std::unexpected(protocol_error("unexpected stream-management element <" + nonza.name() +
                                        "/> on a running session"));
}

std::optional<Snapshot> Session::snapshot(std::int64_t saved_at) const {
  if (!id_) return std::nullopt;
  // The values are matched to Snapshot's fields by position. Swapping the two counts would still
  // compile, so this order must follow the declaration. The queue is copied, and the session can
  // go on running afterwards.
  return Snapshot{
      *id_,       inbound_h_,       outbound_h_,
      location_,  max_resume_secs_, std::vector<UnackedStanza>(unacked_.begin(), unacked_.end()),
      bound_jid_, saved_at};
}

}  // namespace xmpp::sm
