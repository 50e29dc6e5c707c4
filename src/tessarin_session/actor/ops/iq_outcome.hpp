#pragma once

// What an IQ waiter receives: the payload of a result, or why there is none. Part of
// tessarin_session::actor::ops.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_session::actor::ops {

inline constexpr std::string_view kIqTimedOut = "iq round-trip timed out";
inline constexpr std::string_view kIqWaiterDropped = "iq waiter dropped";

class IqError {
 public:
  enum class Kind { ErrorReply, Failed, TimedOut };

  // The peer answered with type error.
  static IqError error_reply(xmpp::StanzaError error);
  // Not sent, cancelled, or the waiter went away: the text says which.
  static IqError failed(std::string message);
  static IqError timed_out();

  Kind kind() const { return kind_; }
  // The stanza error of an ErrorReply.
  const std::optional<xmpp::StanzaError>& stanza_error() const { return stanza_error_; }
  // "iq error: " and the stanza error's debug form for an ErrorReply; the message otherwise.
  std::string to_string() const;
  // The general error: for an ErrorReply the stanza error as the XMPP library shows it, for the
  // others the message alone.
  base::Error to_error() const;

  bool operator==(const IqError&) const = default;

 private:
  IqError(Kind kind, std::optional<xmpp::StanzaError> error, std::string message)
      : kind_(kind), stanza_error_(std::move(error)), message_(std::move(message)) {}

  Kind kind_;
  std::optional<xmpp::StanzaError> stanza_error_;
  std::string message_;
};

// The child of a result IQ (none for an empty result), or the error.
using IqOutcome = std::expected<std::optional<xmpp::Element>, IqError>;

}  // namespace tessarin_session::actor::ops
