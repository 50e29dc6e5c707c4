// Feeds arbitrary bytes to the XML stream parser and checks what comes out: the same events
// whether the bytes arrive at once or in small slices (the first input byte picks the slice
// size and the size limit), and every element written back as text parses to the same element,
// so that nothing a peer sends can turn into other markup when it is stored or forwarded. Any
// crash, sanitizer report or broken check (abort) is a finding.

#include "fuzz_entry.hpp"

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

// The events with their failure reduced to the fact: where a slice ends decides how far the
// parser got and so what the reason names, not whether it fails.
std::vector<xmpp::StreamEvent> comparable(std::vector<xmpp::StreamEvent> events) {
  for (auto& event : events) {
    if (auto* failed = std::get_if<xmpp::StreamFailed>(&event)) failed->reason.clear();
  }
  return events;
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
  const std::size_t slice = 1 + (control & 0x3F);

  auto whole = comparable(parse(bytes, bytes.size() + 1, limits));
  auto sliced = comparable(parse(bytes, slice, limits));
  // A size limit is checked once per slice, so only its refusal may come at another point.
  const bool limited = control & 0x80;
  if (!limited && whole != sliced) broken();
  for (const auto& event : sliced) {
    if (const auto* received = std::get_if<xmpp::ElementReceived>(&event)) {
      check_round_trip(received->element);
    }
  }
  return 0;
}
