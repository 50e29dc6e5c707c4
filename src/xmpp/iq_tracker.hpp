#pragma once

// IQ round trips over a client stream (RFC 6120 section 8.2.3): send a get or set, wait for
// the result or error with the same id from the entity it was sent to.
//
// The stream's worker offers every IQ result and error it receives to the tracker before it
// reports it as a stanza; an answer that someone waits for is taken. An answer is matched by
// its id and its sender: the addressee of the request, or, for a request without a to (or to
// the account itself), no from, the account's bare or full JID, or its domain. An answer from
// anybody else is not taken, so that another entity cannot answer in the server's name.
//
// Copies share the waiters; any thread may use them.

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/stream.hpp"

namespace xmpp {

class IqTracker {
 public:
  // Sends through `sender`, the queue of the stream that offers the answers.
  explicit IqTracker(stream::Sender sender);

  // Sends `iq` (a get or a set; an id is given when it has none) and waits at most `limit`,
  // sending included, for the answer. Returns the answering IQ stanza, of type result or
  // error. Fails when the IQ could not be sent, the stream ended first ("stream ended") or
  // the time ran out (rt::kTimedOut).
  rt::Task<base::Result<Element>> request(Element iq, rt::Duration limit) const;

  struct State;

  // The worker's side, where answers arrive. It does not keep the stream's queue open.
  class Inbox {
   public:
    // Offers a received IQ result or error; true when it was taken.
    bool offer(const Element& iq) const;
    // The account's JID once the stream is bound, for matching answers to requests without a
    // to.
    void set_account(const Jid& bound) const;
    // Ends every wait with the error "stream ended".
    void stream_ended() const;

   private:
    friend class IqTracker;
    explicit Inbox(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Inbox inbox() const { return Inbox(state_); }

 private:
  stream::Sender sender_;
  std::shared_ptr<State> state_;
};

}  // namespace xmpp
