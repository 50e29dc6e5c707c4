/*
 * Decides whether a mention is meant for the account itself and whether a room role meets a
 * permission level. A group mention is looked up in a table that says which of the account's
 * attributes to compare and with what word; a mention of one person is matched by occupant id,
 * then by JID. Roles and affiliations compare exactly, case included.
 */
#include "tessarin_core/models_mention.hpp"

#include <array>

namespace tessarin_core::models {
namespace {

// Which of the account's room attributes a group mention is about.
enum class Match { Everybody, Role, Affiliation, Nobody };

// The word is read only for Role and Affiliation, so the other rules leave it empty.
struct GroupRule {
  Match match;
  std::string_view word;
};

// Indexed by MentionGroup.
constexpr std::array<GroupRule, 11> kGroupRules{{
    {Match::Everybody, ""},
    {Match::Everybody, ""},
    {Match::Everybody, ""},
    {Match::Role, "moderator"},
    {Match::Role, "participant"},
    {Match::Role, "visitor"},
    {Match::Affiliation, "owner"},
    {Match::Affiliation, "admin"},
    {Match::Affiliation, "member"},
    {Match::Affiliation, "none"},
    {Match::Nobody, ""},
}};

}  // namespace

// A moderator also satisfies Participants; "visitor" or an empty role satisfies no level.
bool role_satisfies(PermLevel level, std::string_view role) {
  switch (level) {
    case PermLevel::Nobody:
      return false;
    case PermLevel::Participants:
      return role == "participant" || role == "moderator";
    case PermLevel::Moderators:
      return role == "moderator";
  }
  return false;
}

bool mention_addresses_self(const ExplicitMention& mention, std::string_view own_jid,
                            std::string_view role, std::string_view affiliation,
                            std::optional<std::string_view> own_occupant_id) {
  if (const auto* group = std::get_if<MentionGroup>(&mention.target.value)) {
    // The enum value is the index, unchecked, so a group added or moved in MentionGroup needs its
    // row at the same position. Value 3, for example, compares the role with "moderator".
    const auto& rule = kGroupRules[static_cast<std::size_t>(*group)];
    switch (rule.match) {
      case Match::Everybody:
        return true;
      case Match::Role:
        return role == rule.word;
      case Match::Affiliation:
        return affiliation == rule.word;
      case Match::Nobody:
        return false;
    }
    return false;
  }
  const auto& person = std::get<MentionTarget::Individual>(mention.target.value);
  // Two missing ids are no match, and differing ids do not settle the matter: the JID may still
  // match.
  if (person.occupant_id && own_occupant_id && *person.occupant_id == *own_occupant_id) {
    return true;
  }
  return person.jid && !own_jid.empty() && person.jid->str() == own_jid;
}

}  // namespace tessarin_core::models
