#pragma once

// XEP-0424: Message Retraction, with XEP-0425: Moderated Message Retraction and XEP-0422:
// Message Fastening, which their older versions use. A retraction is <retract id='...'/>
// (version 1; version 0 is still read), a moderation wraps or accompanies it in <moderated/>,
// and an archive returns a retracted message as a tombstone holding <retracted/>.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::retraction {

inline constexpr std::string_view kNs = "urn:xmpp:message-retract:1";
inline constexpr std::string_view kNsV0 = "urn:xmpp:message-retract:0";
inline constexpr std::string_view kModerateNs = "urn:xmpp:message-moderate:1";
inline constexpr std::string_view kModerateNsV0 = "urn:xmpp:message-moderate:0";
// XEP-0422: Message Fastening.
inline constexpr std::string_view kFastenNs = "urn:xmpp:fasten:0";

// Newest version first.
inline constexpr std::array<std::string_view, 2> kRetractVersions{kNs, kNsV0};
inline constexpr std::array<std::string_view, 2> kModerateVersions{kModerateNs, kModerateNsV0};

// The first child of `parent` with this local name in any of the versions, trying the
// versions in order (a version-1 child wins over an earlier version-0 one); nullptr when none.
const Element* first_child(const Element& parent, std::string_view name,
                           const std::array<std::string_view, 2>& versions);
// The first child of `parent` with this local name in either version, in document order.
const Element* first_child_any(const Element& parent, std::string_view name,
                               const std::array<std::string_view, 2>& versions);

// <retract id?/> of version 1: the withdrawal of a message, naming it when `id` is present
// (an empty id is present and written).
struct Retract {
  std::optional<std::string> id;

  Element to_element() const;
  bool operator==(const Retract&) const = default;
};

// <reason/> of a moderation request: its text.
struct Reason {
  std::string text;
  bool operator==(const Reason&) const = default;
};

// <moderate id/> asking a room to remove the message it gave `id`: the <retract/> child first,
// then the reason when there is one.
struct Moderate {
  std::string id;
  Retract retract;
  std::optional<Reason> reason;

  Element to_element() const;
  bool operator==(const Moderate&) const = default;
};

}  // namespace xmpp::xep::retraction
