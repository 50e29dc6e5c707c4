#pragma once

// The messages of the data-usage actor. Records are sent without waiting (do_send), so that
// counting never holds up the stream; only the flushes answer.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "rt/oneshot.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::data_usage {

// A stanza that passed the stream (or that the push helper exchanged).
struct RecordStanza {
  std::string account;
  // A copy owned by the message: an IQ, a message or a presence.
  xmpp::Element stanza;
  bool outgoing = false;
  // Unix seconds at which it passed.
  std::int64_t at = 0;
  // The measured size; the serialised stanza's length when absent.
  std::optional<std::uint64_t> bytes;
};

// An HTTP upload or download of media.
struct RecordHttpUsage {
  std::string account;
  std::string operation;
  std::string peer_id;
  std::string peer_kind;
  std::uint64_t bytes = 0;
  bool outgoing = false;
};

// Writes every pending bucket; the empty reply comes when the write has ended, whether it
// succeeded or not.
struct FlushDataUsage {};

// Writes every pending bucket, then sends one empty message on `ack`.
struct FlushDataUsageAndAck {
  rt::oneshot::Sender<std::monostate> ack;
};

}  // namespace tessarin_session::data_usage
