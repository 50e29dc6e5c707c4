/*
 * Writes the live-location start, update and stop elements and reads them back from a message's
 * payloads. The three parsers share first_readable, which walks the payloads and returns the first
 * record its callback can build. Each parser then checks that one record, for an empty id and, in
 * an update, for its position. The split decides what happens to bad input: an unreadable element
 * is skipped in favour of a later one, while a readable one with a refused value ends the search
 * with nothing.
 */
#include "tessarin_proto/live_location.hpp"

#include <cmath>

#include "tessarin_proto/geoloc.hpp"
#include "xmpp/element_text.hpp"
#include "xmpp/xep/0082_datetime.hpp"

namespace tessarin_proto::live_location {

namespace {

// The first payload that is a readable element of this name: in the namespace, without
// text content, with every required attribute (no namespace).
template <class Record, class Read>
std::optional<Record> first_readable(xmpp::ElementRange payloads, std::string_view name,
                                     Read read) {
  for (const auto& payload : payloads) {
    if (!payload.is(name, kNs) || xmpp::element_text::has_stray_text(payload)) continue;
    // An empty result from the callback means unreadable, and the walk goes on. A start without
    // expires followed by a complete one with id s2 therefore yields s2.
    if (auto record = read(payload)) return record;
  }
  return std::nullopt;
}

}  // namespace

std::optional<xmpp::Element> LiveLocationStart::to_element() const {
  namespace datetime = xmpp::xep::datetime;
  auto stamp = datetime::format_utc(expires, datetime::UtcDesignator::Offset);
  if (!stamp) return std::nullopt;
  return xmpp::Element("live-location", std::string(kNs))
      .set_attr("id", id)
      .set_attr("expires", std::move(*stamp));
}

xmpp::Element LiveLocationUpdate::to_element() const {
  return xmpp::Element("live-location-update", std::string(kNs))
      .set_attr("id", id)
      .set_attr("lat", xmpp::xep::geoloc::format_number(lat))
      .set_attr("lon", xmpp::xep::geoloc::format_number(lon));
}

xmpp::Element LiveLocationStop::to_element() const {
  return xmpp::Element("live-location-stop", std::string(kNs)).set_attr("id", id);
}

// The callback refuses a missing attribute or a stamp that does not parse, which lets a later
// element be tried.
std::optional<tessarin_core::models::LiveLocationMeta> parse_start(xmpp::ElementRange payloads) {
  using Meta = tessarin_core::models::LiveLocationMeta;
  auto start = first_readable<Meta>(payloads, "live-location",
                                    [](const xmpp::Element& e) -> std::optional<Meta> {
                                      auto id = e.attr("id");
                                      auto expires = e.attr("expires");
                                      if (!id || !expires) return std::nullopt;
                                      auto ts = xmpp::xep::datetime::parse_unix_seconds(*expires);
                                      if (!ts) return std::nullopt;
                                      return Meta{std::string(*id), *ts, false};
                                    });
  // The empty id is tested here and not in the callback, where it would make the search move on to
  // the next start element.
  if (!start || start->session_id.empty()) return std::nullopt;
  return start;
}

// All three attributes must be present and both numbers must parse before the element counts as
// readable. The range is checked afterwards, so lat='90.5' gives nothing even when a good update
// follows.
std::optional<LiveLocationUpdate> parse_update(xmpp::ElementRange payloads) {
  auto update = first_readable<LiveLocationUpdate>(
      payloads, "live-location-update", [](const xmpp::Element& e) {
        auto id = e.attr("id");
        auto lat = e.attr("lat");
        auto lon = e.attr("lon");
        std::optional<LiveLocationUpdate> out;
        if (!id || !lat || !lon) return out;
        auto la = xmpp::xep::geoloc::parse_number(*lat);
        auto lo = xmpp::xep::geoloc::parse_number(*lon);
        if (la && lo) out = LiveLocationUpdate{std::string(*id), *la, *lo};
        return out;
      });
  // Written as a negated <= because comparisons with NaN are false: NaN is refused here, while a
  // test for > 90 would let it through. The bounds are inclusive, so 90 and -180 pass, and
  // infinity fails.
  if (!update || update->id.empty() || !(std::fabs(update->lat) <= 90.0) ||
      !(std::fabs(update->lon) <= 180.0)) {
    return std::nullopt;
  }
  return update;
}

// Child elements do not matter, but an element with stray text is passed over by first_readable.
// An id that is present but empty counts as readable and gives nothing.
std::optional<std::string> parse_stop(xmpp::ElementRange payloads) {
  auto stop = first_readable<std::string>(payloads, "live-location-stop",
                                          [](const xmpp::Element& e) -> std::optional<std::string> {
                                            if (auto id = e.attr("id")) return std::string(*id);
                                            return std::nullopt;
                                          });
  if (!stop || stop->empty()) return std::nullopt;
  return stop;
}

}  // namespace tessarin_proto::live_location
