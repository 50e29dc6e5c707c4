// Parse + dispatch throughput of message stanzas through xmpp::StreamParser, against expat
// alone (namespace processing on, handlers that do nothing) on the same bytes in the same
// slices. Bytes per second and stanzas per second are reported for each.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>
#include <vector>

#include "xmpp/ns.hpp"
#include "xmpp/parser.hpp"
#include "xmpp/stanza.hpp"

namespace {

constexpr int kStanzas = 5000;

// A stream of chat messages as a server relays them: addressing, a body with escapes and
// non-ASCII text, origin and stanza ids, a chat state, markers and a receipt request.
std::string make_stream() {
  std::string s =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' from='example.com' id='bench' "
      "version='1.0' xml:lang='en'>";
  for (int i = 0; i < kStanzas; ++i) {
    std::string n = std::to_string(i);
    s += "<message from='romeo@example.net/orchard-" + std::to_string(i % 3) +
         "' to='juliet@example.com/balcony' type='chat' id='msg-" + n +
         "' xml:lang='en'><body>Message " + n +
         ": But soft, what light through yonder window breaks? It is the east, &amp; "
         "Juliet is the sun \xE2\x98\x80 &lt;3 caf\xC3\xA9</body>"
         "<active xmlns='http://jabber.org/protocol/chatstates'/>"
         "<markable xmlns='urn:xmpp:chat-markers:0'/>"
         "<request xmlns='urn:xmpp:receipts'/>"
         "<origin-id xmlns='urn:xmpp:sid:0' id='5b1c3e0a-" +
         n +
         "'/>"
         "<stanza-id xmlns='urn:xmpp:sid:0' id='Yq8Zb4Fv-" +
         n +
         "' by='juliet@example.com'/>"
         "</message>\n";
  }
  return s;
}

const std::string& stream_bytes() {
  static const std::string bytes = make_stream();
  return bytes;
}

template <class Feed>
void feed_in_slices(std::size_t slice, Feed&& feed) {
  std::string_view all = stream_bytes();
  for (std::size_t at = 0; at < all.size(); at += slice) feed(all.substr(at, slice));
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes().size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStanzas));
}

// The stream parser, and a dispatch that reads what a client reads first of every stanza.
void BM_StreamParserDispatch(benchmark::State& state) {
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    xmpp::StreamParser parser;
    feed_in_slices(static_cast<std::size_t>(state.range(0)), [&](std::string_view piece) {
      for (auto& event : parser.feed(piece)) {
        auto* received = std::get_if<xmpp::ElementReceived>(&event);
        if (!received) continue;
        const auto& e = received->element;
        if (xmpp::stanza_kind(e) != xmpp::StanzaKind::Message) continue;
        if (xmpp::message_type(e) != xmpp::MessageType::Chat) continue;
        if (!e.attr("from")) continue;
        if (auto body = e.child_text("body", xmpp::ns::kClient)) body_bytes += body->size();
      }
    });
    if (parser.failed()) state.SkipWithError("parse failed");
  }
  benchmark::DoNotOptimize(body_bytes);
  finish(state);
}

void BM_RawExpat(benchmark::State& state) {
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
    XML_SetElementHandler(
        parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    bool ok = true;
    feed_in_slices(static_cast<std::size_t>(state.range(0)), [&](std::string_view piece) {
      ok = ok && XML_Parse(parser, piece.data(), static_cast<int>(piece.size()), XML_FALSE) ==
                     XML_STATUS_OK;
    });
    XML_ParserFree(parser);
    if (!ok) state.SkipWithError("expat failed");
  }
  finish(state);
}

// Slices of a small TCP read and of a full TLS record.
BENCHMARK(BM_StreamParserDispatch)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawExpat)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
