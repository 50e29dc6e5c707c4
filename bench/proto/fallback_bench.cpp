// Parsing a message stanza and stripping its reply fallback, as the message builder does for
// every received message: a stanza from a hostile sender whose 100,000-character body carries
// hundreds to thousands of overlapping fallback ranges, against a typical reply of the same
// size in bytes (a longer body, one quoted range). Both take time in proportion to their size.

#include <benchmark/benchmark.h>

#include <string>

#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/element.hpp"

namespace {

constexpr std::string_view kReplyNs = "urn:xmpp:reply:0";
constexpr int kBodyChars = 100'000;

// A body of `chars` characters, every fourth one two bytes long.
std::string body_of(std::size_t chars) {
  std::string body;
  for (std::size_t i = 0; i < chars; ++i) body += i % 4 == 3 ? "\xC3\xA9" : "x";
  return body;
}

std::string stanza(const std::string& body, const std::string& ranges) {
  return "<message xmlns='jabber:client' from='romeo@example.net/orchard' type='chat' "
         "id='m1'><body>" +
         body +
         "</body><reply xmlns='urn:xmpp:reply:0' id='m0'/><fallback "
         "xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'>" +
         ranges + "</fallback></message>";
}

std::string range(std::size_t start, std::size_t end) {
  return "<body start='" + std::to_string(start) + "' end='" + std::to_string(end) + "'/>";
}

// `count` overlapping ranges, each starting further in and ending earlier than the one before.
std::string hostile(int count) {
  std::string ranges;
  const int step = kBodyChars / (2 * count);
  for (int i = 0; i < count; ++i) ranges += range(i * step, kBodyChars - i * step);
  return stanza(body_of(kBodyChars), ranges);
}

// About as many bytes as the hostile stanza: the bytes its ranges take go to the body.
std::string typical(std::size_t size) {
  const std::size_t overhead = stanza("", range(0, 120)).size();
  // Five bytes make four characters.
  return stanza(body_of((size - overhead) * 4 / 5), range(0, 120));
}

void strip(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto message = xmpp::Element::parse(text).value();
    const auto body = message.child_text("body", "jabber:client").value();
    benchmark::DoNotOptimize(tessarin_proto::msg_parse::strip_fallback(message, body, kReplyNs));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["stanza_bytes"] = static_cast<double>(text.size());
}

void BM_StripFallback_OverlappingRanges(benchmark::State& state) {
  strip(state, hostile(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_StripFallback_OverlappingRanges)
    ->Arg(250)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

void BM_StripFallback_TypicalReplySameSize(benchmark::State& state) {
  strip(state, typical(hostile(static_cast<int>(state.range(0))).size()));
}
BENCHMARK(BM_StripFallback_TypicalReplySameSize)
    ->Arg(250)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
