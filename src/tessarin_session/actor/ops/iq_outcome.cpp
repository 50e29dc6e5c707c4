/*
 * Builds the error an IQ waiter gets and turns it into text or a general error. The factories pair
 * each kind with its data: a stanza error for a reply, a message for the rest.
 */
#include "tessarin_session/actor/ops/iq_outcome.hpp"

#include <utility>

#include "tessarin_proto/transport.hpp"

namespace tessarin_session::actor::ops {

IqError IqError::error_reply(xmpp::StanzaError error) {
  return IqError(Kind::ErrorReply, std::move(error), {});
}

IqError IqError::failed(std::string message) {
  return IqError(Kind::Failed, std::nullopt, std::move(message));
}

IqError IqError::timed_out() {
  return IqError(Kind::TimedOut, std::nullopt, std::string(kIqTimedOut));
}

std::string IqError::to_string() const {
  if (kind_ == Kind::ErrorReply) {
    return tessarin_proto::transport::IqStanzaError{*stanza_error_}.to_string();
  }
  return message_;
}

base::Error IqError::to_error() const {
  if (kind_ != Kind::ErrorReply) return base::Error(message_);
  // The condition, then the text of the error when it gives one.
  std::string shown(xmpp::condition_name(stanza_error_->condition));
  // Only the first text is used: item-not-found with the text "gone" reads "item-not-found: gone".
  if (auto text = stanza_error_->texts.begin(); text != stanza_error_->texts.end()) {
    shown += ": " + text->second;
  }
  return base::Error(std::move(shown));
}

}  // namespace tessarin_session::actor::ops
