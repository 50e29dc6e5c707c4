/*
 * Gives the owner of a stream awaitable calls on a worker that runs elsewhere. Each Sender call
 * moves its request into an Outbound item, queues it and, except for nonzas, waits for an answer
 * over a channel packed in the same item. A stanza's answer is a watched Progress, which the
 * returned StanzaToken goes on reading after the call is over. SmCell shares the session state
 * under a mutex, and Error turns a failed negotiation into one printable reason.
 */
#include "xmpp/stream.hpp"

#include <openssl/rand.h>

#include <chrono>

#include <fmt/core.h>

namespace xmpp::stream {

namespace {

std::string_view kind_word(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Io:
      return "I/O error";
    case Error::Kind::Protocol:
      return "protocol error";
    case Error::Kind::Authentication:
      return "authentication error";
    case Error::Kind::Disconnected:
      return "disconnected";
  }
  return "error";
}

// Wall-clock seconds rather than a steady clock's, so the number still has meaning in another
// process that resumes the snapshot.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stands both for a queue that refuses the item and for an answer that never comes, so a caller
// cannot tell from it whether the request was acted on.
base::Error worker_gone() {
  return base::Error(std::string(kWorkerGone));
}

}  // namespace

std::string Error::message() const {
  std::string out(kind_word(kind));
  for (const std::string* part : {&condition, &text}) {
    // Empty parts are skipped together with their separator: an Io error with only a text reads
    // "I/O error: connection closed by the server".
    if (!part->empty()) out += ": " + *part;
  }
  return out;
}

Error Error::from(const negotiation::Failed& failed) {
  using negotiation::FailureKind;
  Error error;
  // Copied before the switch because two of its branches return early.
  error.retry_with_password = failed.retry_with_password;
  switch (failed.kind) {
    case FailureKind::AuthenticationFailed:
      error.kind = Kind::Authentication;
      // These two kinds keep condition and text apart. The others put the whole wording into text
      // and leave condition empty, otherwise message() would print the condition twice.
      error.condition = failed.condition;
      error.text = failed.text;
      return error;
    case FailureKind::StreamError:
      error.kind = Kind::Disconnected;
      error.condition = failed.condition;
      error.text = failed.text;
      return error;
    case FailureKind::ServerNotAuthenticated:
    case FailureKind::NoMechanism:
      error.kind = Kind::Authentication;
      break;
    case FailureKind::StreamClosed:
      error.kind = Kind::Disconnected;
      break;
    case FailureKind::TlsUnavailable:
    case FailureKind::TlsRefused:
    case FailureKind::BindFailed:
    case FailureKind::ProtocolError:
      error.kind = Kind::Protocol;
      break;
  }
  // The failure's own wording names what went wrong, with its condition.
  error.text = failed.message();
  return error;
}

std::string new_id() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for an id");
  std::string id;
  // The zero padding keeps two digits per byte: 0x0a gives "0a", so the length stays at 16.
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

Progress StanzaToken::current() const {
  return *progress_.borrow();
}

// Tests the present value before waiting, so a state already reached returns at once. When the
// sender is gone it reads once more, as a last update may have come with the closing. Dropped is
// set on the local copy only: seq is kept, and current() still reports what the worker last
// published. The token must outlive the task, which reads progress_ through it.
template <class Done>
rt::Task<Progress> StanzaToken::wait(Done done) {
  for (;;) {
    Progress now = *progress_.borrow_and_update();
    if (done(now)) co_return now;
    if (!co_await progress_.changed()) {
      // The worker let go of the stanza without settling it.
      now = *progress_.borrow();
      if (done(now)) co_return now;
      now.state = Progress::State::Dropped;
      co_return now;
    }
  }
}

rt::Task<Progress> StanzaToken::sent() {
  // Accepts whatever follows Queued, so a stanza that is already Acked also ends the wait.
  return wait([](const Progress& p) { return p.state != Progress::State::Queued; });
}

rt::Task<Progress> StanzaToken::settled() {
  return wait([](const Progress& p) {
    return p.state == Progress::State::Acked || p.state == Progress::State::Failed ||
           p.state == Progress::State::Dropped || (p.state == Progress::State::Sent && !p.seq);
  });
}

rt::Task<base::Result<StanzaToken>> Sender::send_stanza(Element stanza) const {
  // A missing id and an empty one are treated alike. The copy is taken before the stanza is moved
  // away.
  std::string id(stanza.attr("id").value_or(""));
  if (id.empty()) {
    id = new_id();
    stanza.set_attr("id", id);
  }
  rt::watch::Sender<Progress> progress{Progress{}};
  // Subscribes before the sender moves into the item. After that this coroutine holds no sender,
  // so the worker letting go of it is enough to end the wait below.
  StanzaToken token(id, progress.subscribe());
  // (GCC 12 destroys an aggregate temporary of a co_await expression twice: items are made
  // before they are sent.)
  Outbound item = SendStanza{std::move(stanza), std::move(progress)};
  auto queued = co_await channel_.send(std::move(item));
  if (!queued) co_return worker_gone();
  Progress outcome = co_await token.sent();
  if (outcome.state == Progress::State::Failed) co_return base::fail(outcome.error);
  if (outcome.state == Progress::State::Dropped) co_return worker_gone();
  co_return token;
}

rt::Task<base::Result<void>> Sender::send_nonza(Element element) const {
  Outbound item = SendNonza{std::move(element)};
  auto queued = co_await channel_.send(std::move(item));
  if (!queued) co_return worker_gone();
  co_return base::ok();
}

rt::Task<base::Result<Detached>> Sender::detach() const {
  auto [reply, receiver] = rt::oneshot::channel<Detached>();
  Outbound item = Detach{std::move(reply)};
  auto queued = co_await channel_.send(std::move(item));
  if (!queued) co_return worker_gone();
  // Empty when the worker destroyed the reply without using it.
  std::optional<Detached> detached = co_await receiver.receive();
  if (!detached) co_return worker_gone();
  co_return std::move(*detached);
}

rt::Task<base::Result<void>> Sender::close() const {
  auto [done, receiver] = rt::oneshot::channel<bool>();
  Outbound item = Close{std::move(done)};
  auto queued = co_await channel_.send(std::move(item));
  if (!queued) co_return worker_gone();
  // Only the arrival of the value matters; the bool itself is not looked at.
  auto closed = co_await receiver.receive();
  if (!closed) co_return worker_gone();
  co_return base::ok();
}

std::optional<sm::Snapshot> SmCell::snapshot() const {
  std::lock_guard lock(mutex_);
  // The live session wins over the stored snapshot, and its snapshot is stamped with the present
  // time at each call.
  if (session_) return session_->snapshot(unix_now());
  return stored_;
}

bool SmCell::active() const {
  std::lock_guard lock(mutex_);
  return session_.has_value();
}

void SmCell::start(std::optional<sm::Session> session) {
  std::lock_guard lock(mutex_);
  // Dropped under the same lock that installs the session, so no reader sees the old snapshot once
  // the new session has begun, even when that session is empty.
  stored_.reset();
  session_ = std::move(session);
}

void SmCell::clear() {
  // Takes no lock here: start() locks the mutex, and a std::mutex must not be locked twice by one
  // thread.
  start(std::nullopt);
}

}  // namespace xmpp::stream
