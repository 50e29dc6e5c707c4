#pragma once

// Stream management (XEP-0198) as state without I/O: the counters and the queue of
// unacknowledged stanzas of one enabled session, acknowledgements in both directions,
// resumption from a snapshot, and the snapshot itself, which another process can take over in
// its JSON form.
//
// Counting: the inbound count h is the number of stanzas (message, presence, iq) received
// since the session was enabled; the outbound count is the number sent, and each stanza's
// sequence number is the outbound count just after it was sent. Both wrap to 0 after
// 2^32 - 1, and every comparison is made modulo 2^32.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0198_stream_management.hpp"

namespace xmpp::sm {

// A stanza sent and not yet acknowledged: its sequence number and its XML text as written.
struct UnackedStanza {
  std::uint32_t seq = 0;
  std::string xml;
  bool operator==(const UnackedStanza&) const = default;
};

// What it takes to resume a session on a new connection, in this process or another.
struct Snapshot {
  // The resumption id the server gave.
  std::string previd;
  // Stanzas received from the server: the h the client reports.
  std::uint32_t inbound_h = 0;
  // Stanzas sent to the server: the sequence number of the last one.
  std::uint32_t outbound_h = 0;
  // Where the server asked to reconnect to resume, if it did.
  std::optional<std::string> location;
  // How long the server keeps the session resumable, if it said.
  std::optional<std::uint32_t> max_resume_secs;
  // The unacknowledged stanzas, oldest first, ending with sequence number outbound_h. Empty
  // when none are outstanding, or when they were not kept (a snapshot made from stored
  // counters): then no stanza is sent again on resumption.
  std::vector<UnackedStanza> unacked;
  // The full JID the session was bound to, when known.
  std::optional<std::string> bound_jid;
  // When the snapshot was taken, Unix seconds.
  std::int64_t saved_at = 0;

  // Compact JSON: {"previd":..,"inbound_h":..,"outbound_h":..,"location":..,
  // "max_resume_secs":..,"unacked":[{"seq":..,"xml":..}],"bound_jid":..,"saved_at":..},
  // absent optional values as null.
  std::string to_json() const;
  // Reads to_json's form. Fails on a missing or mistyped member, a count out of range, and
  // unacked stanzas that do not count up by one to outbound_h.
  static base::Result<Snapshot> from_json(std::string_view json);

  bool operator==(const Snapshot&) const = default;
};

// The unacknowledged stanzas of `snapshot` that a failed resumption lost: those after the h
// the server reported, or all of them when it reported none. The caller requeues them.
std::vector<UnackedStanza> lost_stanzas(const Snapshot& snapshot, std::optional<std::uint32_t> h);

class Session {
 public:
  // A session the server has just enabled; both counts start at 0.
  Session(const xep::stream_management::Enabled& enabled, std::optional<std::string> bound_jid);

  struct Resumption;
  // The session of `snapshot`, resumed: the server handled `h` of the client's stanzas. The
  // stanzas after h are to be sent again, in order; they keep their sequence numbers and stay
  // unacknowledged. Fails with the stream error to send when h counts stanzas that were never
  // sent, or fewer than the server had acknowledged before.
  static std::expected<Resumption, StreamError> resume(Snapshot snapshot, std::uint32_t h);

  // The resumption id; nothing when the server did not make the session resumable.
  const std::optional<std::string>& id() const { return id_; }
  bool resumable() const { return id_.has_value(); }
  std::uint32_t inbound_h() const { return inbound_h_; }
  std::uint32_t outbound_h() const { return outbound_h_; }
  // The last outbound count the server acknowledged.
  std::uint32_t acked_h() const { return acked_h_; }
  const std::deque<UnackedStanza>& unacked() const { return unacked_; }
  const std::optional<std::string>& bound_jid() const { return bound_jid_; }

  // Counts one stanza received from the server.
  void count_received() { ++inbound_h_; }
  // Records a stanza written to the stream, as the XML text written; returns its sequence
  // number.
  std::uint32_t record_sent(std::string xml);

  // <r/>, to ask the server for an acknowledgement.
  static Element request();
  // <a h='...'/> with the inbound count.
  Element answer() const;

  struct Acknowledged {
    std::uint32_t h = 0;
    // The stanzas this acknowledgement covers, oldest first.
    std::vector<UnackedStanza> stanzas;
  };
  // Applies an acknowledgement of `h` stanzas. Fails with the stream error to send when h
  // counts stanzas that were never sent or goes backwards.
  std::expected<Acknowledged, StreamError> acknowledge(std::uint32_t h);

  struct Handled {
    // The element to send back (<a/> for <r/>).
    std::optional<Element> reply;
    std::optional<Acknowledged> acknowledged;
  };
  // Handles a stream-management element received while the session runs: <r/> and <a/>.
  // Any other element, or an <a/> without a valid h, fails with the stream error to send.
  std::expected<Handled, StreamError> handle(const Element& nonza);

  // The snapshot to resume this session with, taken at `saved_at` (Unix seconds); nothing
  // when the session is not resumable.
  std::optional<Snapshot> snapshot(std::int64_t saved_at) const;

 private:
  Session() = default;

  std::optional<std::string> id_;
  std::optional<std::string> location_;
  std::optional<std::uint32_t> max_resume_secs_;
  std::optional<std::string> bound_jid_;
  std::uint32_t inbound_h_ = 0;
  std::uint32_t outbound_h_ = 0;
  std::uint32_t acked_h_ = 0;
  std::deque<UnackedStanza> unacked_;
};

struct Session::Resumption {
  Session session;
  // The XML of the stanzas to send again, in order.
  std::vector<std::string> resend;
};

}  // namespace xmpp::sm
