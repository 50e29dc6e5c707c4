/*
 * Opens an XMPP stream, upgrades it with STARTTLS and then passes single stanzas in both
 * directions without logging in. connect_starttls() drives the negotiation in order and hands over
 * a State that owns the transport, the TLS context and the parser. Incoming bytes go from the
 * transport through the parser into a queue, from which State::receive() takes one top-level
 * element at a time; read_features() and next() both draw on it, so the features have to be read
 * first. The first failure or end is remembered and given again by later reads.
 */
#include "xmpp/unauthenticated_stream.hpp"

#include <deque>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "xmpp/negotiation_elements.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/parser.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/tls.hpp"
#include "xmpp/transport.hpp"

namespace xmpp::unauthenticated {

namespace {

constexpr std::string_view kUnauthenticatedLogTarget = "xmpp::unauthenticated";
// Limits one read, not one element: the parser is kept between reads, so a longer element arrives
// over several of them.
constexpr std::size_t kReadSize = 16 * 1024;

// A top-level element, or why none will come.
using Received = Item;

}  // namespace

struct Stream::State {
  State(Transport transport, tls::Context context, std::string domain, Settings settings)
      : transport(std::move(transport)),
        context(std::move(context)),
        domain(std::move(domain)),
        settings(settings) {}
  // Covers the early returns of connect_starttls() too: once the state exists, leaving with an
  // error closes the connection.
  ~State() { transport.close(); }

  Transport transport;
  tls::Context context;
  std::string domain;
  Settings settings;
  StreamParser parser;
  // Events parsed but not handed out yet.
  std::deque<StreamEvent> pending;
  // Set once a read failed or the stream ended: every later read gives it again.
  std::optional<Received> ended;

  // With the default settings 30 s + 5 s = 35 s. The same limit applies to a write and to the TLS
  // handshake.
  rt::Duration patience() const { return settings.read_silence + settings.response_limit; }

  // `bytes` is taken by value so that it lives in this coroutine's frame until the write is over;
  // the transport only gets a view of it. The outer result is empty on a time-out, the inner one
  // tells how the write itself went.
  rt::Task<base::Result<void>> write(std::string bytes) {
    auto writing = transport.write(bytes);
    auto written = co_await rt::timeout(std::move(writing), patience());
    if (!written) co_return base::fail("write timed out");
    co_return std::move(*written);
  }

  rt::Task<base::Result<void>> open_stream() {
    co_return co_await write(negotiation::stream_header(domain, std::nullopt));
  }

  // The next top-level element; the stream header is skipped.
  rt::Task<Received> receive() {
    for (;;) {
      // Comes before the queue on purpose: once a stream error or a close has been seen, events
      // still queued behind it are not handed out. Returning a copy keeps the value for later
      // calls.
      if (ended) co_return *ended;
      if (pending.empty()) {
        std::string buffer(kReadSize, '\0');
        auto reading = transport.read_some(buffer);
        auto count = co_await rt::timeout(std::move(reading), patience());
        if (!count) {
          ended = ReadError{
              fmt::format("read timed out after {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(patience()).count())};
        } else if (!*count) {
          ended = ReadError{count->error().to_string()};
        } else if (**count == 0) {
          ended = StreamEnd{};
        } else {
          // One read may complete no event, and the loop reads again, or several, which wait in
          // the queue in their order of arrival.
          for (StreamEvent& event : parser.feed(std::string_view(buffer.data(), **count))) {
            pending.push_back(std::move(event));
          }
        }
        continue;
      }
      StreamEvent event = std::move(pending.front());
      pending.pop_front();
      if (auto* element = std::get_if<ElementReceived>(&event)) {
        if (element->element.is("error", ns::kStream)) {
          auto error = StreamError::parse(element->element);
          // A stream error is not returned as an element; the next turn of the loop returns this
          // text instead, "stream error: unreadable" if its condition could not be parsed.
          ended = ReadError{"stream error: " +
                            std::string(error ? condition_name(error->condition) : "unreadable")};
          continue;
        }
        co_return std::move(element->element);
      }
      if (std::holds_alternative<StreamClosed>(event)) {
        ended = StreamEnd{};
      } else if (auto* failed = std::get_if<StreamFailed>(&event)) {
        ended = ReadError{"unreadable stream: " + failed->reason};
      }
    }
  }
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

rt::Task<base::Result<Stream>> Stream::connect_starttls(std::string domain,
                                                        connector::Options options,
                                                        Settings settings) {
  auto context = tls::Context::create(options.tls);
  if (!context) co_return context.error();
  // Uses the context before it is moved into the state below; the other order would hand over a
  // moved-from one.
  auto connecting = connector::connect(domain, connector::Mode::StartTls, options, *context);
  auto transport = co_await std::move(connecting);
  if (!transport) co_return transport.error();
  // `domain` is copied, not moved, because the handshake and the messages below still need it.
  auto state =
      std::make_unique<State>(std::move(*transport), std::move(*context), domain, settings);

  auto opened = co_await state->open_stream();
  if (!opened) co_return opened.error();
  Received features = co_await state->receive();
  if (auto* error = std::get_if<ReadError>(&features)) co_return base::fail(error->description);
  if (std::holds_alternative<StreamEnd>(features)) {
    co_return base::fail("the server closed the stream before its features");
  }
  // The two checks above have ruled out the other alternatives, so this get cannot throw.
  const Element& offered = std::get<Element>(features);
  if (!negotiation::is_features(offered) || !offers(offered, "starttls", ns::kTls)) {
    co_return base::fail(fmt::format("{} does not offer STARTTLS", domain));
  }

  auto asked = co_await state->write(stream_xml(negotiation::starttls()));
  if (!asked) co_return asked.error();
  Received answer = co_await state->receive();
  if (auto* error = std::get_if<ReadError>(&answer)) co_return base::fail(error->description);
  // The pointer is also null for StreamEnd, so a server that closes instead of answering is
  // reported as having refused.
  const Element* proceed = std::get_if<Element>(&answer);
  if (!proceed || !proceed->is("proceed", ns::kTls)) {
    co_return base::fail(fmt::format("{} refused STARTTLS", domain));
  }

  // No read or write is pending here, as start_tls() demands: the request has been written and its
  // answer received.
  auto handshake = state->transport.start_tls(state->context, domain);
  auto secured = co_await rt::timeout(std::move(handshake), state->patience());
  if (!secured) co_return base::fail(fmt::format("TLS handshake with {} timed out", domain));
  if (!*secured) co_return secured->error();
  // The encrypted stream starts with a new header, so the parser must forget the old document.
  // Events still queued arrived unencrypted and must not count as part of the new stream. `ended`
  // needs no reset: receive() has just returned an element, so it is unset.
  state->parser.reset();
  state->pending.clear();
  auto reopened = co_await state->open_stream();
  if (!reopened) co_return reopened.error();
  base::log::debug(kUnauthenticatedLogTarget, "encrypted stream to {} opened", domain);
  co_return Stream(std::move(state));
}

// Takes exactly one element off the stream, and anything but features is an error. If next() ran
// first, it would drop the features as a non-stanza and this call would fail or wait in vain.
rt::Task<base::Result<Element>> Stream::read_features() {
  Received received = co_await state_->receive();
  if (auto* error = std::get_if<ReadError>(&received)) co_return base::fail(error->description);
  if (std::holds_alternative<StreamEnd>(received)) {
    co_return base::fail("the server closed the stream before its features");
  }
  Element& features = std::get<Element>(received);
  if (!negotiation::is_features(features)) {
    co_return base::fail(fmt::format("expected stream features, got <{}/>", features.name()));
  }
  co_return std::move(features);
}

rt::Task<base::Result<void>> Stream::send(const Element& stanza) {
  co_return co_await state_->write(stream_xml(stanza));
}

// Only elements that stanza_kind() recognises get out. A read error or the end is passed on
// unchanged, and calling again gives the same one, so a caller's loop must stop there.
rt::Task<Item> Stream::next() {
  for (;;) {
    Received received = co_await state_->receive();
    auto* element = std::get_if<Element>(&received);
    if (!element) co_return received;
    if (stanza_kind(*element)) co_return std::move(*element);
  }
}

bool offers(const Element& features, std::string_view name, std::string_view ns) {
  return features.child(name, ns) != nullptr;
}

}  // namespace xmpp::unauthenticated
