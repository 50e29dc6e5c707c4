/*
 * Picks the notification setting that a bookmark's extensions hold for a given client identity.
 * Each form is searched on its own: notify elements in order, then the policies inside, each
 * scored by how closely it names the identity. The current form is searched only when the older
 * one gives no setting at all.
 */
#include "tessarin_proto/ops/notification_settings.hpp"

#include <array>
#include <iterator>

namespace tessarin_proto::ops::notification_settings {

namespace {

using tessarin_core::enums::NotificationSetting;

constexpr std::array<std::pair<std::string_view, NotificationSetting>, 3> kPolicies{{
    {"always", NotificationSetting::Always},
    {"on-mention", NotificationSetting::OnMention},
    {"never", NotificationSetting::Never},
}};

bool has_only_space(const xmpp::Element& e) {
  return e.text().find_first_not_of(" \t\r\n") == std::string::npos;
}

// The score of a policy for the identity; nothing when it does not apply.
std::optional<int> score(const xmpp::Element& policy, std::string_view ns,
                         const ClientIdentity& identity) {
  const auto& type = identity.identity_type;
  if (ns == kLegacyNs) {
    auto client_type = policy.attr("client-type");
    // In the older form a policy without client-type suits everyone (1), a matching one is more
    // specific (2), and another type rules it out.
    if (!client_type) return 1;
    if (type && *client_type == *type) return 2;
    return std::nullopt;
  }
  auto advanced = policy.children("advanced", ns);
  // More than one advanced child makes the policy inapplicable.
  if (std::distance(advanced.begin(), advanced.end()) > 1) return std::nullopt;
  auto category = policy.attr("identity-category");
  auto policy_type = policy.attr("identity-type");
  // A type without a category never applies; with neither, the policy is general and scores 1.
  if (!category) return policy_type ? std::nullopt : std::optional(1);
  if (*category != identity.category) return std::nullopt;
  if (!policy_type) return 2;
  if (type && *policy_type == *type) return 3;
  return std::nullopt;
}

// The setting of the best policy among a notify element's children: the highest score, the
// last of equal ones.
std::optional<NotificationSetting> best_policy(const xmpp::Element& notify, std::string_view ns,
                                               const ClientIdentity& identity) {
  std::optional<NotificationSetting> best;
  int best_score = 0;
  for (const auto& child : notify.children()) {
    if (child.ns() != ns || !has_only_space(child)) continue;
    for (const auto& [name, setting] : kPolicies) {
      if (child.name() != name) continue;
      auto s = score(child, ns, identity);
      // Scores start at 1, so the first applicable policy beats the initial 0. For "always" (1),
      // "never" for category "client" (2) and "on-mention" (1), the result is Never: the last 1 is
      // below 2.
      if (s && *s >= best_score) {
        best_score = *s;
        best = setting;
      }
    }
  }
  return best;
}

std::optional<NotificationSetting> answer(const std::vector<xmpp::Element>& extensions,
                                          std::string_view ns, const ClientIdentity& identity) {
  for (const auto& e : extensions) {
    if (!e.is("notify", ns) || !has_only_space(e)) continue;
    // A notify element without an applicable policy does not end the search; the next one is
    // tried.
    if (auto setting = best_policy(e, ns, identity)) return setting;
  }
  return std::nullopt;
}

}  // namespace

ClientIdentity own_client_identity() {
  return {"client", "phone"};
}

std::optional<NotificationSetting> notification_setting(
    const std::vector<xmpp::Element>& extensions, const ClientIdentity& identity) {
  if (auto legacy = answer(extensions, kLegacyNs, identity)) return legacy;
  return answer(extensions, kNs, identity);
}

}  // namespace tessarin_proto::ops::notification_settings
