#pragma once

// The way every part of the process hands work to the connection owner task, which alone owns
// the XMPP stream: a cloneable handle on one unbounded first-in-first-out queue. A new queue
// is made for every connection attempt; the owner task holds its only receiving side and
// reads the items in order, across all clones.
//
// Also the tracking record of a message send, the error of an IQ answered with an error, and
// the interface through which protocol operations run their IQs.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "tessarin_core/controller.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::transport {

// The error of every queueing once the owner task has ended.
inline constexpr std::string_view kOwnerTaskGone = "xmpp owner task gone";

// What a tracked stanza carries so that the owner task can report its fate to the session.
struct TrackedSend {
  // The request that produced the stanza; its local id names the stored row.
  tessarin_core::controller::SendMessageCommand command;
  // The bare JID of the sending account.
  std::string account;
};

// Signalled once the stream-management state is stored; a thread outside the event loops may
// block on its receiving side.
using PersistSmReply = rt::oneshot::Sender<std::monostate>;

// One item of the owner task's queue.
struct OutboundItem {
  // A message, presence or IQ to write; with a TrackedSend its fate is reported.
  struct Stanza {
    xmpp::Element stanza;
    std::optional<TrackedSend> tracked;
  };
  // A top-level element that is no stanza (an acknowledgement request, a client state).
  struct Nonza {
    xmpp::Element element;
  };
  // Stop writing and detach softly: the server keeps the session resumable.
  struct Detach {};
  // Stop writing and close the stream for good.
  struct Logout {};
  // Store the current stream-management state, then signal the reply.
  struct PersistSm {
    PersistSmReply reply;
  };

  std::variant<Stanza, Nonza, Detach, Logout, PersistSm> value;
};

class XmppSender {
 public:
  // A new queue: the handle for the senders and the receiving side for the owner task.
  static std::pair<XmppSender, rt::mpsc::Receiver<OutboundItem>> channel();

  // Each call queues one item without waiting and fails only with kOwnerTaskGone, dropping
  // the item (a PersistSm reply is then closed at once). Success means queued, not written.
  base::Result<void> send_stanza(xmpp::Element stanza) const;
  base::Result<void> send_tracked_stanza(xmpp::Element stanza, TrackedSend tracked) const;
  base::Result<void> send_nonza(xmpp::Element element) const;
  base::Result<void> detach() const;
  base::Result<void> logout() const;
  base::Result<void> persist_sm(PersistSmReply reply) const;

  // Both feed the same queue.
  friend bool operator==(const XmppSender&, const XmppSender&) = default;

 private:
  explicit XmppSender(rt::mpsc::UnboundedSender<OutboundItem> queue) : queue_(std::move(queue)) {}

  base::Result<void> queue(OutboundItem item) const;

  rt::mpsc::UnboundedSender<OutboundItem> queue_;
};

// An IQ answered with type error, as the session's IQ round trip reports it.
struct IqStanzaError {
  xmpp::StanzaError error;

  // "iq error: " and the debug form of the stanza error.
  std::string to_string() const;
  // "IqStanzaError(" and the debug form of the stanza error, ")".
  std::string debug_string() const;
  // The general error, carrying to_string().
  base::Error to_error() const { return base::Error(to_string()); }
};

// Sends one IQ that the caller built and waits for its answer: the payload element of the
// result (none when the result is empty), or an error (an error answer, a time-out, a lost
// connection). `id` is the IQ's id, by which the answer is matched.
class IqRequester {
 public:
  virtual rt::Task<base::Result<std::optional<xmpp::Element>>> iq_round_trip(std::string id,
                                                                             xmpp::Element iq) = 0;

 protected:
  ~IqRequester() = default;
};

// The stanza error as a developer reads it: its type, condition, address, texts, producer and
// application condition.
std::string debug_string(const xmpp::StanzaError& error);

}  // namespace tessarin_proto::transport
