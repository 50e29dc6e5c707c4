// Feeds arbitrary bytes to the XML stream parser and checks what comes out: the same events
// whether the bytes arrive at once or in slices (the first input byte picks the slice size and
// the size limit), and every element written back as text parses to the same element,
// so that nothing a peer sends can turn into other markup when it is stored or forwarded. Any
// crash, sanitizer report or broken check (abort) is a finding.

#include "fuzz_entry.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "xmpp/element.hpp"
#include "xmpp/parser.hpp"

namespace {

// A finding that no sanitizer would report.
[[noreturn]] void broken() {
  std::abort();
}

// Where the input is cut decides how far the parser gets before it fails (the first bytes may
// still be an encoding to detect, a size limit is checked once per slice), so a failure may
// come at another point; the events before it must agree.
struct Outcome {
  std::vector<xmpp::StreamEvent> events;
  bool failed = false;
};

Outcome outcome_of(std::vector<xmpp::StreamEvent> events) {
  Outcome out;
  for (auto& event : events) {
    if (std::holds_alternative<xmpp::StreamFailed>(event)) {
      out.failed = true;
    } else {
      out.events.push_back(std::move(event));
    }
  }
  return out;
}

bool agree(const Outcome& a, const Outcome& b) {
  if (!a.failed && !b.failed) return a.events == b.events;
  const auto& shorter = a.events.size() <= b.events.size() ? a : b;
  const auto& longer = &shorter == &a ? b : a;
  // Only the one that failed may have stopped early.
  if (shorter.events.size() < longer.events.size() && !shorter.failed) return false;
  return std::equal(shorter.events.begin(), shorter.events.end(), longer.events.begin());
}

std::vector<xmpp::StreamEvent> parse(std::string_view bytes, std::size_t slice,
                                     xmpp::ParserLimits limits) {
  xmpp::StreamParser parser(limits);
  std::vector<xmpp::StreamEvent> events;
  while (!bytes.empty()) {
    const std::size_t take = std::min(slice, bytes.size());
    for (auto& event : parser.feed(bytes.substr(0, take))) events.push_back(std::move(event));
    bytes.remove_prefix(take);
  }
  return events;
}

void check_round_trip(const xmpp::Element& element) {
  auto again = xmpp::Element::parse(element.to_string());
  if (!again || *again != element) broken();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  xmpp::ParserLimits limits;
  // A small size limit now and then, so that refusals happen mid-element.
  if (control & 0x80) limits.max_stanza_bytes = 64 + (control & 0x3F) * 16;
  // Mostly slices of tens to hundreds of bytes, now and then of a few: the parser rescans a
  // token cut short on every feed, so byte-sized slices throughout would mostly measure that.
  const std::size_t slice = (control & 0x38) ? 16 * (control & 0x3F) : 1 + (control & 0x07);

  const auto whole = outcome_of(parse(bytes, bytes.size() + 1, limits));
  const auto sliced = outcome_of(parse(bytes, slice, limits));
  if (!agree(whole, sliced)) broken();
  for (const auto& event : sliced.events) {
    if (const auto* received = std::get_if<xmpp::ElementReceived>(&event)) {
      check_round_trip(received->element);
    }
  }
  return 0;
}
