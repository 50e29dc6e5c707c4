/*
 * Builds and reads the values of an outgoing message: its local id, its content and its mentions.
 * The content accessors look at the variant's current alternative, so callers need not know the
 * kind. Bad input to from_string and parse_token is reported through the return value; from_unique
 * aborts instead, as it has no way to return a failure and an empty id would break
 * LocalMessageId's invariant.
 */
#include "tessarin_core/controller.hpp"

#include <cstdlib>
#include <type_traits>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"

namespace tessarin_core::controller {

base::Result<LocalMessageId> LocalMessageId::from_string(std::string text) {
  if (text.empty()) return base::fail("local message id must not be empty");
  return LocalMessageId(std::move(text));
}

LocalMessageId LocalMessageId::from_unique(std::string_view prefix) {
  auto id = from_string(time::unique_id(prefix));
  if (!id) {
    // Cannot happen: a unique id always holds two hyphens.
    base::log::error("tessarin_core::controller",
                     "unique_id must produce a non-empty local message id");
    std::abort();
  }
  return std::move(*id);
}

std::string_view OutgoingMessageContent::text() const {
  return std::visit(
      [](const auto& v) -> std::string_view {
        // Any alternative with a text member is picked up here without being named. The view
        // points into this object, so it must not outlive the content or a change to it.
        if constexpr (requires { v.text; }) {
          return v.text;
        } else {
          return {};
        }
      },
      value);
}

std::optional<models::GeoLocation> OutgoingMessageContent::location() const {
  return std::visit(
      [](const auto& v) -> std::optional<models::GeoLocation> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Location> || std::is_same_v<T, LiveLocation>) {
          return models::GeoLocation{.latitude = v.latitude,
                                     .longitude = v.longitude,
                                     .accuracy = v.accuracy,
                                     .label = v.label};
        } else {
          return std::nullopt;
        }
      },
      value);
}

std::optional<models::LiveLocationMeta> OutgoingMessageContent::live_location() const {
  const auto* live = std::get_if<LiveLocation>(&value);
  if (!live) return std::nullopt;
  return models::LiveLocationMeta{live->session_id, live->expires_at, false};
}

OutgoingMessageContent OutgoingMessageContent::caption_stripped() const {
  OutgoingMessageContent copy = *this;
  std::visit(
      [](auto& v) {
        using T = std::decay_t<decltype(v)>;
        // RosterShare and LiveLocation have a caption too but match neither test, so theirs is
        // kept.
        if constexpr (std::is_base_of_v<CaptionedFile, T> || std::is_same_v<T, Location>) {
          v.caption.clear();
        }
      },
      copy.value);
  return copy;
}

std::optional<MentionSpec> MentionSpec::parse_token(std::string_view token) {
  if (token.starts_with("jid:")) {
    auto rest = token.substr(4);
    // Only the first space splits: "a@b Al B" gives the JID "a@b" and the display "Al B".
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto jid = xmpp::BareJid::parse(rest.substr(0, space));
    if (!jid) return std::nullopt;
    return MentionSpec{Individual{std::move(*jid), std::string(rest.substr(space + 1))}};
  }
  if (token.starts_with("group:")) {
    auto group = enums::from_protocol<models::MentionGroup>(token.substr(6));
    // Relies on MentionGroup's table having no fallback, since from_protocol then returns an
    // optional that can be empty.
    if (!group) return std::nullopt;
    return MentionSpec{*group};
  }
  return MentionSpec{Text{std::string(token)}};
}

}  // namespace tessarin_core::controller
