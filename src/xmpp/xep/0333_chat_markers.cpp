/*
 * Reads the first usable marker of a message and maps marker names to Kind and back.
 */
#include "xmpp/xep/0333_chat_markers.hpp"

namespace xmpp::xep::chat_markers {

namespace {
// The words stand in the order of Kind's enumerators; keep both in step.
constexpr WordTable<Kind, 3> kKinds{{"received", "displayed", "acknowledged"}};
}  // namespace

std::string_view kind_name(Kind kind) {
  return kKinds.word(kind);
}

std::optional<Marker> Marker::first_of(const Element& message) {
  for (const auto& child : message.children()) {
    if (child.ns() != kNs) continue;
    // A markable child shares the namespace but is not in the table, so it is passed over.
    auto kind = kKinds.find(child.name());
    auto id = child.attr("id");
    if (kind && id && !id->empty()) return Marker{*kind, std::string(*id)};
  }
  return std::nullopt;
}

bool is_markable(const Element& message) {
  return message.has_child("markable", kNs);
}

}  // namespace xmpp::xep::chat_markers
