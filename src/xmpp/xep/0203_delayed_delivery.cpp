/*
 * Converts between delay elements and Delay values, with the stamp held as Unix seconds. Reading
 * refuses an element without a usable stamp, while from and reason may be absent; writing gives
 * nothing when the stamp cannot be formatted.
 */
#include "xmpp/xep/0203_delayed_delivery.hpp"

#include "xmpp/xep/0082_datetime.hpp"

namespace xmpp::xep::delay {

base::Result<Delay> Delay::parse(const Element& delay) {
  if (!delay.is("delay", kNs)) return base::fail("not a delay element");
  auto stamp_text = delay.attr("stamp");
  if (!stamp_text) return base::fail("delay without stamp");
  auto stamp = datetime::parse_unix_seconds(*stamp_text);
  if (!stamp) return base::fail("delay stamp is no DateTime");
  Delay out{.stamp = *stamp};
  if (auto from = delay.attr("from")) out.from = std::string(*from);
  if (auto reason = delay.text(); !reason.empty()) out.reason = std::move(reason);
  return out;
}

std::optional<Element> Delay::to_element() const {
  auto text = datetime::format_utc(stamp);
  if (!text) return std::nullopt;
  Element out("delay", std::string(kNs));
  if (from) out.set_attr("from", *from);
  out.set_attr("stamp", std::move(*text));
  if (reason) out.append_text(*reason);
  return out;
}

std::optional<Delay> Delay::first_of(const Element& parent) {
  for (const auto& child : parent.children("delay", kNs)) {
    // An unreadable delay is passed over, so a later readable one can still be used.
    if (auto d = parse(child)) return std::move(*d);
  }
  return std::nullopt;
}

}  // namespace xmpp::xep::delay
