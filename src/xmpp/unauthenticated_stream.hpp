#pragma once

// A client stream that is encrypted but never authenticated: what in-band registration
// (XEP-0077) needs before an account exists. It connects with STARTTLS (RFC 6120 section 5.4),
// reads the features of the encrypted stream and then carries stanzas one at a time, without
// stream management or keepalives.
//
//   auto stream = co_await unauthenticated::Stream::connect_starttls(domain, options, settings);
//   auto features = co_await stream->read_features();
//   if (unauthenticated::offers(*features, "register", kRegisterFeatureNs)) ...
//   co_await stream->send(query);
//   auto item = co_await stream->next();   // a stanza, a read error or the end of the stream
//
// Every read gives up after `read_silence` + `response_limit` without a byte from the server.
// Dropping the stream closes the connection without a closing stream tag.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "xmpp/connector.hpp"
#include "xmpp/element.hpp"

namespace xmpp::unauthenticated {

struct Settings {
  // Silence from the server after which a read counts as stalled,
  rt::Duration read_silence = std::chrono::seconds(30);
  // and the further time it is given before the read fails.
  rt::Duration response_limit = std::chrono::seconds(5);
};

// The next read failed (a broken connection, a time-out, unparsable XML, a stream error); no
// more stanzas will come.
struct ReadError {
  std::string description;
  bool operator==(const ReadError&) const = default;
};
// The server closed the stream or the connection.
struct StreamEnd {
  bool operator==(const StreamEnd&) const = default;
};
// A stanza (message, presence or IQ), or why none will come.
using Item = std::variant<Element, ReadError, StreamEnd>;

class Stream {
 public:
  // Connects to the server of `domain` (DNS as `options` says, mode STARTTLS), opens the stream,
  // upgrades it with STARTTLS (the certificate must name `domain`) and opens it again. Returns
  // before the features of the encrypted stream are read. The error is a display text.
  static rt::Task<base::Result<Stream>> connect_starttls(std::string domain,
                                                         connector::Options options,
                                                         Settings settings = {});

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // The <stream:features/> of the encrypted stream. Once only, before any stanza is read.
  rt::Task<base::Result<Element>> read_features();
  // Writes one stanza (serialised in jabber:client).
  rt::Task<base::Result<void>> send(const Element& stanza);
  // The next stanza; other top-level elements are skipped.
  rt::Task<Item> next();

 private:
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The features element announces a feature of this name and namespace.
bool offers(const Element& features, std::string_view name, std::string_view ns);

}  // namespace xmpp::unauthenticated
