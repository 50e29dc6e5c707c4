#pragma once

// What a running client stream (xmpp/client.hpp) and its owner exchange:
//
// - Event: what the stream reports, in order: Online once negotiated, every stanza received,
//   stream-management acknowledgements, and Disconnected when it ended without being asked to.
// - Outbound: what the owner hands to the stream's worker, through a Sender: stanzas (each
//   with a StanzaToken that follows it to the wire and to the server's acknowledgement),
//   nonzas, a quiet detach and a close.
// - Cells: three values the worker keeps current for its owner while it negotiates and runs:
//   the stream-management state (SmCell), a fast-authentication credential to persist, and
//   how the stream was negotiated. Each is guarded by its own mutex; any thread may read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"
#include "xmpp/auth_negotiation.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/negotiation.hpp"
#include "xmpp/sm.hpp"
#include "xmpp/xep/0484_fast.hpp"

namespace xmpp::stream {

// Why a stream ended.
struct Error {
  enum class Kind : std::uint8_t {
    // The connection could not be made, broke, or went silent.
    Io,
    // The server broke the protocol, or a step of the negotiation failed.
    Protocol,
    // The server refused the credentials, or could not prove it knew them.
    Authentication,
    // The server ended the stream (a stream error or its closing tag).
    Disconnected,
  };
  Kind kind = Kind::Io;
  // The defined condition, where there is one: "not-authorized", "conflict", ...
  std::string condition;
  std::string text;
  // The server refused a fast-authentication token: connect again with the password.
  bool retry_with_password = false;

  // The kind ("I/O error", "protocol error", "authentication error", "disconnected"), then the
  // condition and the text: "authentication error: not-authorized: Invalid username or password".
  std::string message() const;
  // The error of a failed negotiation.
  static Error from(const negotiation::Failed& failed);

  bool operator==(const Error&) const = default;
};

// The stream is negotiated and ready.
struct Online {
  // The address the server bound (normally a full JID).
  Jid bound_jid;
  // A stream-management session was resumed rather than a new one bound.
  bool resumed = false;
  bool resume_attempted = false;
  // The features the server announced, with its XEP-0478 limits: the largest stanza it
  // accepts (`features.limits.max_bytes`) is the caller's to respect.
  negotiation::StreamFeatures features;
  // The stream-management resumption id, when a resumable session runs.
  std::optional<std::string> sm_stream_id;
  // On a resumption, how many of the client's stanzas the server reported as handled.
  std::uint32_t h = 0;
  AuthNegotiation negotiation;
  // The resumption was refused and a new session bound; its lost stanzas are the caller's to
  // send again.
  std::optional<negotiation::ResumeFailure> resume_failure;
};

struct StanzaReceived {
  Element stanza;
};

// The server acknowledged the client's stanzas up to sequence number `h` (every stream
// management <a/>, also one that acknowledges nothing new).
struct SmAck {
  std::uint32_t h = 0;
};

// The stream ended without the owner asking; no event follows.
struct Disconnected {
  Error error;
};

using Event = std::variant<Online, StanzaReceived, SmAck, Disconnected>;

// The fate of one stanza handed to the worker.
struct Progress {
  enum class State : std::uint8_t {
    // Waiting in the worker's queue.
    Queued,
    // Written to the stream; with stream management counted as `seq`.
    Sent,
    // Acknowledged by the server (stream management).
    Acked,
    // Not written; `error` says why.
    Failed,
    // The stream ended before the stanza was acknowledged (or written).
    Dropped,
  };
  State state = State::Queued;
  std::optional<std::uint32_t> seq;
  std::string error;
  bool operator==(const Progress&) const = default;
};

// Follows one stanza. Copies follow the same stanza.
class StanzaToken {
 public:
  StanzaToken(std::string id, rt::watch::Receiver<Progress> progress)
      : id_(std::move(id)), progress_(std::move(progress)) {}

  // The stanza's id attribute.
  const std::string& id() const { return id_; }
  Progress current() const;
  // Waits until the stanza has left the queue: Sent, Failed or Dropped.
  rt::Task<Progress> sent();
  // Waits until nothing more will happen to it: Acked, Failed or Dropped, or Sent without a
  // sequence number (no stream management, so no acknowledgement will come).
  rt::Task<Progress> settled();

 private:
  template <class Done>
  rt::Task<Progress> wait(Done done);

  std::string id_;
  rt::watch::Receiver<Progress> progress_;
};

// A quietly detached stream: the stream-management session to resume elsewhere, and the
// stanzas the worker had received (and counted) but not handed to its owner, oldest first.
struct Detached {
  std::optional<sm::Snapshot> snapshot;
  std::vector<Element> stanzas;
};

// Items of the worker's queue.
struct SendStanza {
  Element stanza;
  std::optional<rt::watch::Sender<Progress>> progress;
};
// A top-level element that is not a stanza (client state indication, <r/>); never counted.
struct SendNonza {
  Element element;
};
// Stop without ending the stream (no </stream:stream>), so that the session stays resumable
// for another connection or process.
struct Detach {
  rt::oneshot::Sender<Detached> reply;
};
// End the stream: </stream:stream>, the server's answer (for the response limit), the socket
// closed. The stream-management session ends with it.
struct Close {
  rt::oneshot::Sender<bool> done;
};
using Outbound = std::variant<SendStanza, SendNonza, Detach, Close>;

// The error of every operation once the worker has ended.
inline constexpr std::string_view kWorkerGone = "stream worker gone";

// A fresh random stanza id (16 hexadecimal digits).
std::string new_id();

// The handle to a stream's worker queue. Copies feed the same queue; waits for room when it
// is full.
class Sender {
 public:
  explicit Sender(rt::mpsc::Sender<Outbound> channel) : channel_(std::move(channel)) {}

  // Gives the stanza an id when it has none, queues it and waits until it was written (or
  // failed). The token then follows it to the server's acknowledgement. Fails with the reason
  // it was not written.
  rt::Task<base::Result<StanzaToken>> send_stanza(Element stanza) const;
  // Queues the element; returns once it is queued.
  rt::Task<base::Result<void>> send_nonza(Element element) const;
  // Asks the worker to detach quietly and waits for what it hands back.
  rt::Task<base::Result<Detached>> detach() const;
  // Asks the worker to end the stream and waits until it is closed.
  rt::Task<base::Result<void>> close() const;
  // The worker has ended.
  bool is_closed() const { return channel_.is_closed(); }

 private:
  rt::mpsc::Sender<Outbound> channel_;
};

// A value behind a mutex, shared between the worker and its owner.
template <class T>
class Cell {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving the empty value behind (hands an update out once).
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The stream-management state of a stream: before it is online the session it will try to
// resume (if any), then the live session, which the worker counts in; it stays after the
// connection is lost, and is cleared when the stream ends for good (a clean close, the
// server's stream end or error).
class SmCell {
 public:
  explicit SmCell(std::optional<sm::Snapshot> resume = std::nullopt) : stored_(std::move(resume)) {}

  // The snapshot to resume the session with, taken now; nothing when there is no resumable
  // session.
  std::optional<sm::Snapshot> snapshot() const;
  // Stream management is running on the stream.
  bool active() const;

  // The worker's side.
  void start(std::optional<sm::Session> session);
  void clear();
  // Runs `f` on the live session under the lock; nothing when no session runs.
  template <class F>
  auto with_session(F&& f) -> std::optional<decltype(f(std::declval<sm::Session&>()))> {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return f(*session_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<sm::Snapshot> stored_;
  std::optional<sm::Session> session_;
};

struct Cells {
  std::shared_ptr<SmCell> sm;
  // A fast-authentication credential to store, or the removal of the stored one, until taken.
  std::shared_ptr<Cell<std::optional<xep::fast::CredentialUpdate>>> fast;
  // How the stream was negotiated, once it was.
  std::shared_ptr<Cell<std::optional<AuthNegotiation>>> auth;
};

}  // namespace xmpp::stream
