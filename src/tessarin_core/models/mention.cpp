/*
 * Turns mention elements into ExplicitMention records and decides whether such a record concerns
 * the account. read_mentions passes each fitting child to read_mention, which takes the target
 * from read_target and the offsets from read_offset. Without a target the element is dropped,
 * while a bad offset only leaves that offset empty. Later, mention_addresses_self looks up a
 * group's rule in kGroupRules by its enum value, so the rows must keep the order of MentionGroup.
 */
#include "tessarin_core/models/mention.hpp"

#include <array>
#include <charconv>

#include "xmpp/element.hpp"

namespace tessarin_core::models {
namespace {

// Which of the account's room attributes a group mention is about.
enum class Match { Everybody, Role, Affiliation, Nobody };

struct GroupRule {
  // Says which argument of mention_addresses_self `word` is compared with; the word stays empty
  // where no comparison takes place.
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

// An offset: an optional "+", then only decimal digits, at most 4294967295.
std::optional<std::uint32_t> read_offset(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // from_chars takes no leading "+", so one is cut off: "+7" is read as "7", while "++7" still
  // fails.
  auto digits = text->starts_with('+') ? text->substr(1) : *text;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars succeeds on a leading run of digits, so the end must be checked too: "1x" gives 1
  // but stops before "x". 4294967296 fails through `ec`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      digits.front() == '-') {
    return std::nullopt;
  }
  return value;
}

std::optional<MentionTarget> read_target(const xmpp::Element& mention) {
  // Once present, this attribute decides alone: a bad group word gives no target, even beside a
  // valid `jid`.
  if (auto groups = mention.attr("mentions")) {
    auto hash = groups->rfind('#');
    if (hash == std::string_view::npos) return std::nullopt;
    auto group = enums::from_protocol<MentionGroup>(groups->substr(hash + 1));
    if (!group) return std::nullopt;
    return MentionTarget{*group};
  }
  MentionTarget::Individual person;
  if (auto jid = mention.attr("jid")) {
    // A malformed JID is passed over, since the occupant id may still name the person.
    if (auto parsed = xmpp::Jid::parse(*jid)) person.jid = std::move(*parsed);
  }
  if (auto occupant = mention.attr("occupantid"); occupant && !occupant->empty()) {
    person.occupant_id = std::string(*occupant);
  }
  if (!person.jid && !person.occupant_id) return std::nullopt;
  return MentionTarget{std::move(person)};
}

}  // namespace

std::optional<ExplicitMention> read_mention(const xmpp::Element& mention) {
  auto target = read_target(mention);
  if (!target) return std::nullopt;
  // `noping` is tested first and so wins when both children are present.
  auto notify = mention.has_child("noping", kMentionsNs)   ? MentionNotify::Suppressed
                : mention.has_child("active", kMentionsNs) ? MentionNotify::Active
                                                           : MentionNotify::Normal;
  return ExplicitMention{std::move(*target), notify, read_offset(mention.attr("begin")),
                         read_offset(mention.attr("end"))};
}

std::vector<ExplicitMention> read_mentions(const xmpp::Element& message) {
  std::vector<ExplicitMention> mentions;
  for (const auto& child : message.children("mention", kMentionsNs)) {
    if (auto mention = read_mention(child)) mentions.push_back(std::move(*mention));
  }
  return mentions;
}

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
    // Visitors, for example, has the value 5 and picks the sixth row, the role "visitor". A new
    // group needs its row at the same position.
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
  // Different occupant ids do not settle the matter; the JID is still compared below.
  if (person.occupant_id && own_occupant_id && *person.occupant_id == *own_occupant_id) {
    return true;
  }
  return person.jid && !own_jid.empty() && person.jid->str() == own_jid;
}

}  // namespace tessarin_core::models
