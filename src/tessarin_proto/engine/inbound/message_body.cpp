/*
 * Chooses one body among those a message carries, trying ever weaker matches and returning at the
 * first hit. The candidates are keyed by language tag, so when several fit one step, the first in
 * tag order wins. The own language is read on each call, so a changed setting counts from the next
 * message on.
 */
#include "tessarin_proto/engine/inbound/message_body.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "tessarin_core/settings.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {

// Trimmed, cut before the first "_" or "-", ASCII letters in lower case.
std::string primary_subtag(std::string_view tag) {
  // Without a separator find_first_of gives npos and the whole tag is kept; "de_AT" gives "de".
  tag = base::trim_white_space(tag);
  std::string out(tag.substr(0, tag.find_first_of("_-")));
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

Body best_body(const xmpp::Element& message) {
  const auto bodies = xmpp::texts_by_lang(message, "body", message.ns());
  if (bodies.empty()) return {};
  auto pick = [](const auto& entry) { return Body{entry.first, entry.second}; };
  auto first_where = [&](auto&& pred) { return std::ranges::find_if(bodies, pred); };

  const std::string own = tessarin_core::settings::own_language();
  if (!own.empty()) {
    auto exact = first_where(
        [&](const auto& entry) { return base::equals_ignoring_ascii_case(entry.first, own); });
    if (exact != bodies.end()) return pick(*exact);
    const std::string own_primary = primary_subtag(own);
    auto primary =
        first_where([&](const auto& entry) { return primary_subtag(entry.first) == own_primary; });
    if (primary != bodies.end()) return pick(*primary);
  }
  if (auto plain = bodies.find(""); plain != bodies.end()) return pick(*plain);
  if (auto lang = message.attr("xml:lang")) {
    if (auto same = bodies.find(*lang); same != bodies.end()) return pick(*same);
  }
  // The early return for a message without bodies makes begin() valid here.
  return pick(*bodies.begin());
}

std::string extract_body(const xmpp::Element& message) {
  return best_body(message).text;
}

}  // namespace tessarin_proto::engine::inbound::message
