#pragma once

// The outbound writer of the owner task: carries out one item of the outbound queue on the
// live stream. Stanzas larger than the server's announced maximum are refused, traffic is
// counted and recorded, and the fate of a tracked message stanza is reported to the session:
// refused or not written (OutboundTransportFailed), written without stream management
// (OutboundTransportSent), or written under stream management, where its sequence number is
// reported once known (await_wire_seq, OutboundStanzaSequenced).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/owner_loop.hpp"
#include "xmpp/sm.hpp"
#include "xmpp/stream.hpp"

namespace tessarin_session::actor {

// A tracked stanza written under stream management, whose sequence number is still to be read.
struct WireSeqWait {
  tessarin_proto::transport::TrackedSend tracked;
  xmpp::stream::StanzaToken token;
  // The resumption id of the session it was written in.
  std::string stream_id;
};

// What the writer tells the reader.
struct WriterContinue {};
struct WriterDetach {};
struct WriterLogout {};
using WriterOutcome = std::variant<WriterContinue, WireSeqWait, WriterDetach, WriterLogout>;

rt::Task<WriterOutcome> handle_outbound_item(tessarin_proto::transport::OutboundItem item,
                                             OwnerLoop& loop);

// Where a tracked stanza written under stream management ended up.
struct WireSeqResolved {
  tessarin_proto::transport::TrackedSend tracked;
  // Written with this sequence number: the session matches it against the acknowledgements.
  std::optional<tessarin_core::enums::SmPosition> position;
  // Never written.
  std::optional<std::string> failure;
  // With neither, it was written and needs no sequence number: the server acknowledged it
  // before its number was read, or the stream counted none.
};

// Waits until the stanza has at least been written and tells where it ended up.
rt::Task<WireSeqResolved> await_wire_seq(WireSeqWait wait);

// Reports the resolution to the session, without waiting.
void report_wire_seq(const SessionLink& session, WireSeqResolved resolved);

// Stores the snapshot for the account, for the next owner of the stream (this process or the
// push helper); without one, an existing row is left for the helper to try. `label` begins the
// log lines ("suspend", "soft-detach").
rt::Task<void> persist_snapshot(std::string label, std::string account,
                                std::optional<xmpp::sm::Snapshot> snapshot);

}  // namespace tessarin_session::actor
