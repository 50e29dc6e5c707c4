#pragma once

// The incremental XML stream parser of the XMPP library, on expat. Bytes go in as they arrive
// from the socket, in pieces of any size; out come events: the stream header with its
// attributes, each top-level element (stanza or nonza) once it is complete, the end of the
// stream, or a failure that the stream answers with a stream error (RFC 6120 section 4.9).
//
// Hostile input ends in a failure, never in unbounded memory use or a crash: DTDs, entity
// declarations, processing instructions and comments are refused (RFC 6120 section 11.1), as
// is every entity reference other than the five predefined ones; invalid UTF-8, an encoding
// other than UTF-8, nesting deeper than the depth limit and a top-level element larger than
// the size limit end the stream. Whitespace between top-level elements (keepalives) is
// skipped.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"

namespace xmpp {

struct ParserLimits {
  // The deepest nesting inside one top-level element, which counts as depth 1.
  std::size_t max_depth = 64;
  // The largest top-level element in bytes, from its "<" to the end of its end tag.
  std::size_t max_stanza_bytes = 1024 * 1024;
};

// The stream header: the <stream:stream> element (attributes only) and the default namespace
// it declares (jabber:client on a client stream; empty when it declares none).
struct StreamOpened {
  Element header;
  std::string content_ns;
  bool operator==(const StreamOpened&) const = default;
};
// A complete top-level element.
struct ElementReceived {
  Element element;
  bool operator==(const ElementReceived&) const = default;
};
// The peer closed the stream (</stream:stream>).
struct StreamClosed {
  bool operator==(const StreamClosed&) const = default;
};
// The input cannot be parsed any further: the condition to send as stream error and a
// reason for the log. The parser takes no more input until reset().
struct StreamFailed {
  StreamErrorCondition condition;
  std::string reason;
  bool operator==(const StreamFailed&) const = default;
};

using StreamEvent = std::variant<StreamOpened, ElementReceived, StreamClosed, StreamFailed>;

class StreamParser {
 public:
  explicit StreamParser(ParserLimits limits = {});
  ~StreamParser();
  StreamParser(StreamParser&&) noexcept;
  StreamParser& operator=(StreamParser&&) noexcept;

  // Parses the next bytes of the stream; returns the events they complete, in order. After a
  // failure (the last event) further input is ignored and gives no events.
  std::vector<StreamEvent> feed(std::string_view bytes);

  // Starts over for a new stream on the same connection (after STARTTLS or SASL success):
  // the next bytes are a new XML declaration and stream header. Limits are kept.
  void reset();

  // Changes the size limit, for example to what the server announced; the element being
  // parsed is measured against the new limit.
  void set_max_stanza_bytes(std::size_t bytes);
  const ParserLimits& limits() const;

  bool failed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace xmpp
