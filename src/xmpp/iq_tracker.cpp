/*
 * Pairs each outgoing IQ request with the answer that may complete it, through a table of waiters
 * keyed by stanza id behind one mutex. A request registers its waiter before the stanza is queued,
 * then awaits a oneshot channel within one time limit. The worker's side looks the waiter up by
 * id, checks the sender against the stored addressee and passes the answer into the channel. When
 * the stream ends, the remaining waiters are failed in one sweep.
 */
#include "xmpp/iq_tracker.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "rt/oneshot.hpp"
#include "rt/time.hpp"
#include "xmpp/stanza.hpp"

namespace xmpp {

namespace {

constexpr std::string_view kIqTrackerLogTarget = "xmpp::iq_tracker";
constexpr std::string_view kStreamEnded = "stream ended";

using Answer = base::Result<Element>;

}  // namespace

// Held by shared_ptr from the tracker, its inboxes and the Forget guard of a waiting request, so
// it lives until the last of them is gone.
struct IqTracker::State {
  struct Waiter {
    // The addressee, or nothing for the account itself.
    std::optional<Jid> to;
    rt::oneshot::Sender<Answer> reply;
  };

  // Whether `from` may answer a request sent to `to`.
  bool answers(const std::optional<Jid>& to, const std::optional<Jid>& from) const {
    if (to) return from && *from == *to;
    if (!from) return true;
    // Before set_account has run there is nothing to compare a from with, so only an answer
    // without one passes.
    if (!account) return false;
    return *from == *account || *from == account->to_bare().jid() ||
           (from->is_bare() && !from->has_node() && from->domain() == account->domain());
  }

  // Guards account and waiters, which requests and the worker's side both use.
  std::mutex mutex;
  std::optional<Jid> account;
  std::map<std::string, Waiter, std::less<>> waiters;
};

IqTracker::IqTracker(stream::Sender sender)
    : sender_(std::move(sender)), state_(std::make_shared<State>()) {}

rt::Task<base::Result<Element>> IqTracker::request(Element iq, rt::Duration limit) const {
  auto type = iq_type(iq);
  if (stanza_kind(iq) != StanzaKind::Iq || (type != IqType::Get && type != IqType::Set)) {
    co_return base::fail("not an IQ request");
  }
  auto to = stanza_to(iq);
  if (!to) co_return to.error();
  std::optional<Jid> addressee = *to;
  std::string id(iq.attr("id").value_or(""));
  if (id.empty()) {
    id = stream::new_id();
    iq.set_attr("id", id);
  }

  auto [reply, answer] = rt::oneshot::channel<Answer>();
  {
    std::lock_guard lock(state_->mutex);
    // A request to the account itself is answered as one without a to.
    if (addressee && state_->account && *addressee == state_->account->to_bare().jid()) {
      addressee.reset();
    }
    // try_emplace leaves an existing waiter untouched, so the earlier request with this id keeps
    // its channel. Returning before Forget is constructed matters too: its destructor would erase
    // that other waiter.
    if (!state_->waiters.try_emplace(id, State::Waiter{addressee, std::move(reply)}).second) {
      co_return base::fail("an IQ with id " + id + " is already waiting");
    }
  }
  // The waiter goes when this request ends, however it ends.
  struct Forget {
    std::shared_ptr<State> state;
    std::string id;
    ~Forget() {
      std::lock_guard lock(state->mutex);
      state->waiters.erase(id);
    }
  } forget{state_, id};

  // Captures would live in the closure and not in the coroutine frame, so everything is passed as
  // a parameter. The two references point into the enclosing coroutine, which stays suspended
  // while this one runs.
  auto round_trip = [](const stream::Sender& sender, Element iq,
                       rt::oneshot::Receiver<Answer>& answer) -> rt::Task<Answer> {
    auto sent = co_await sender.send_stanza(std::move(iq));
    if (!sent) co_return sent.error();
    std::optional<Answer> received = co_await answer.receive();
    if (!received) co_return base::fail(std::string(kStreamEnded));
    co_return std::move(*received);
  };
  auto outcome = co_await rt::timeout(round_trip(sender_, std::move(iq), answer), limit);
  if (!outcome) co_return outcome.error();
  co_return std::move(*outcome);
}

bool IqTracker::Inbox::offer(const Element& iq) const {
  auto type = iq_type(iq);
  if (type != IqType::Result && type != IqType::Error) return false;
  auto id = iq.attr("id");
  if (!id) return false;
  std::lock_guard lock(state_->mutex);
  auto it = state_->waiters.find(*id);
  if (it == state_->waiters.end()) return false;
  auto from = stanza_from(iq);
  // A from that does not parse is refused like a wrong sender. The waiter stays registered, so the
  // real addressee can still answer.
  if (!from || !state_->answers(it->second.to, *from)) {
    base::log::warn(kIqTrackerLogTarget,
                    "IQ answer {} from {} does not come from the addressee; ignored", *id,
                    iq.attr("from").value_or("(none)"));
    return false;
  }
  // The reply goes first, because erasing the entry destroys its sender.
  it->second.reply.send(iq);
  state_->waiters.erase(it);
  return true;
}

void IqTracker::Inbox::set_account(const Jid& bound) const {
  std::lock_guard lock(state_->mutex);
  state_->account = bound;
}

void IqTracker::Inbox::stream_ended() const {
  // Waiters are moved out under the lock and answered after its release, since a request that ends
  // takes the same mutex in Forget.
  std::vector<State::Waiter> ended;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, waiter] : state_->waiters) ended.push_back(std::move(waiter));
    state_->waiters.clear();
  }
  for (State::Waiter& waiter : ended) waiter.reply.send(base::fail(std::string(kStreamEnded)));
}

}  // namespace xmpp
