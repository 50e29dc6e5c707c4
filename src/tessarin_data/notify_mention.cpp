// The mention decision of tessarin_data::notify.

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/models/occupants.hpp"
#include "tessarin_data/notify.hpp"

namespace tessarin_data::notify {
namespace {

using tessarin_core::models::ExplicitMention;
using tessarin_core::models::MentionGroup;
using tessarin_core::models::MentionNotify;
using tessarin_core::models::MentionTarget;
using tessarin_core::models::PermLevel;
using tessarin_core::models::RoomMentionPermissions;

using tessarin_core::format::to_lower;

// The level the room asks of a sender for this kind of mention.
PermLevel required_level(const ExplicitMention& mention, const RoomMentionPermissions& rules) {
  // get_if gives null when the target is not a group, which means the mention names an individual.
  const auto* group = std::get_if<MentionGroup>(&mention.target.value);
  if (!group) return rules.individual;
  switch (*group) {
    case MentionGroup::Channel:
      return rules.channel;
    case MentionGroup::Space:
      return rules.space;
    case MentionGroup::Server:
      return rules.server;
    case MentionGroup::Hats:
      return rules.hats;
    default:
      return rules.associations;
  }
}

// The message's explicit mentions that the room lets its sender make.
std::vector<const ExplicitMention*> allowed_mentions(const XmppMessage& message,
                                                     const MucMentionContext& context) {
  // The pointers refer to elements of message.explicit_mentions, so they are valid only while the
  // message lives unchanged.
  std::vector<const ExplicitMention*> allowed;
  const auto& rules = context.permissions;
  // The limit counts every explicit mention, before any permission check, and going over it drops
  // them all. With a count of 2, two mentions pass on to the role check and three give an empty
  // list.
  if (rules && rules->count && message.explicit_mentions.size() > *rules->count) return allowed;
  for (const auto& mention : message.explicit_mentions) {
    // A room without permission rules allows each mention, whatever the sender's role.
    if (!rules ||
        tessarin_core::models::role_satisfies(required_level(mention, *rules), context.sender_role))
      allowed.push_back(&mention);
  }
  return allowed;
}

bool references_user(const XmppMessage& message, const std::optional<std::string>& own_nick,
                     std::string_view own_jid, std::string_view own_bare_jid) {
  std::string occupant_jid;
  if (own_nick && !own_nick->empty()) occupant_jid = message.chat_id.str() + "/" + *own_nick;
  return std::ranges::any_of(message.reference_jids, [&](const auto& reference) {
    const std::string& jid = reference.str();
    return (!own_jid.empty() && jid == own_jid) || (!own_bare_jid.empty() && jid == own_bare_jid) ||
           (!occupant_jid.empty() && jid == occupant_jid);
  });
}

}  // namespace

// The steps run from strongest to weakest evidence. Explicit mentions that address the user settle
// the answer alone, so a suppressed one gives false even if the body contains the nick. Only when
// none does are references, the reply flag and finally the text consulted.
bool should_notify_on_mention(const XmppMessage& message,
                              const std::optional<std::string>& own_nick, std::string_view own_jid,
                              std::string_view own_bare_jid, const MucMentionContext& context) {
  std::vector<const ExplicitMention*> addressed;
  std::optional<std::string_view> own_occupant_id;
  if (context.own_occupant_id) own_occupant_id = *context.own_occupant_id;
  for (const auto* mention : allowed_mentions(message, context)) {
    if (tessarin_core::models::mention_addresses_self(*mention, own_bare_jid, context.own_role,
                                                      context.own_affiliation, own_occupant_id))
      addressed.push_back(mention);
  }
  if (!addressed.empty()) {
    // One unsuppressed mention is enough, even beside suppressed ones.
    return std::ranges::any_of(addressed, [](const auto* mention) {
      return mention->notify != MentionNotify::Suppressed;
    });
  }
  if (references_user(message, own_nick, own_jid, own_bare_jid)) return true;
  if (message.is_reply_to_me) return true;
  const std::string body = notification_body(message);
  return contains_jid_mention(body, own_jid) || contains_jid_mention(body, own_bare_jid) ||
         (own_nick && contains_nick_mention(body, *own_nick));
}

// The comparison is exact, including case. The empty check is needed because find reports an empty
// string as present in any text.
bool contains_jid_mention(std::string_view text, std::string_view jid) {
  return !jid.empty() && text.find(jid) != std::string_view::npos;
}

// Case and the white space around the nick are ignored. nick_ranges decides where a nick may begin
// and end, so "alice" is not found in "malice". A blank nick matches nothing.
bool contains_nick_mention(std::string_view text, std::string_view nick) {
  const auto trimmed = base::trim_white_space(nick);
  if (trimmed.empty()) return false;
  return !tessarin_core::format::nick_ranges(to_lower(text), to_lower(trimmed)).empty();
}

}  // namespace tessarin_data::notify
