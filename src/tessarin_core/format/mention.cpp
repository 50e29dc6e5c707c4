/*
 * Turns the mentions of one message into pills and renders a pill as HTML, and separately finds
 * known nicks in running text. classify_mention_pills builds one Lookup over the body and the
 * room, sends explicit mentions through individual_pill in order, then adds pills for plainly
 * listed JIDs that are neither shown yet nor present. NickHighlighter cleans its nick list once,
 * on construction, into a trie and a map from lowered nick to JID. Its text searches all go
 * through State::each_whole_nick, which leaves the word test to WordBounds.
 */
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/format/nick_trie.hpp"
#include "tessarin_core/format/utf8_text.hpp"

namespace tessarin_core::format {
namespace {

using models::ExplicitMention;
using models::MentionGroup;
using models::MentionTarget;
using models::RoomOccupants;

std::string_view group_word(MentionGroup group) {
  switch (group) {
    case MentionGroup::Channel:
      return "everyone";
    case MentionGroup::Space:
      return "space";
    case MentionGroup::Server:
      return "server";
    case MentionGroup::Moderators:
      return "moderators";
    case MentionGroup::Participants:
      return "participants";
    case MentionGroup::Visitors:
      return "visitors";
    case MentionGroup::Owner:
      return "owner";
    case MentionGroup::Admin:
      return "admins";
    case MentionGroup::Member:
      return "members";
    case MentionGroup::NoneAff:
      return "none";
    case MentionGroup::Hats:
      return "hats";
  }
  return {};
}

// scalar_offsets gives where each character begins and, last, where the text ends, so the count is
// one less: "abc" gives 0, 1, 2, 3 and counts as 3.
std::size_t char_count(std::string_view text) {
  return base::scalar_offsets(text).size() - 1;
}

// A JID's resource, or its local part when it has none.
std::string short_label(const xmpp::Jid& jid) {
  return std::string(jid.is_full() ? jid.resource() : jid.node());
}

// The room's JID with the nick as its resource; none when the room is unknown or the nick is
// refused as a resource.
std::optional<xmpp::Jid> occupant_jid(const RoomOccupants& occupants, std::string_view nick) {
  if (!occupants.room) return std::nullopt;
  auto full = occupants.room->with_resource(nick);
  if (!full) return std::nullopt;
  return full->jid();
}

// What classification looks up for every mention, gathered once per message: a message may
// carry many mentions, and none of them may cost a pass over the room or the body again.
class Lookup {
 public:
  // The tables hold views and pointers into occupants, not copies, so occupants and body must
  // outlive the Lookup and stay unchanged meanwhile.
  Lookup(std::string_view body, const RoomOccupants& occupants)
      : body_(body), occupants_(occupants) {
    for (const auto& occupant : occupants.occupants) {
      if (occupant.present && occupant.bare_jid) present_.insert(occupant.bare_jid->str());
    }
    for (const auto& identity : occupants.identities) {
      by_occupant_id_.emplace(identity.occupant_id, &identity);
      if (identity.real_jid) by_real_jid_.emplace(identity.real_jid->str(), &identity);
    }
  }

  const RoomOccupants& occupants() const { return occupants_; }
  // Where each character of the body begins, worked out when a mention first needs it.
  const std::vector<std::size_t>& chars() {
    if (!chars_) chars_ = base::scalar_offsets(body_);
    return *chars_;
  }
  std::string_view body() const { return body_; }

  bool present(std::string_view jid) const { return present_.contains(jid); }

  // The first identity with that occupant id, or with that real JID.
  const models::OccupantMentionIdentity* by_occupant_id(std::string_view id) const {
    const auto found = by_occupant_id_.find(id);
    return found == by_occupant_id_.end() ? nullptr : found->second;
  }
  const models::OccupantMentionIdentity* by_real_jid(std::string_view jid) const {
    const auto found = by_real_jid_.find(jid);
    return found == by_real_jid_.end() ? nullptr : found->second;
  }

  // Choosing a nick searches the body, so the answer is kept per identity, an empty one included.
  // The reference stays good while more nicks are added, since unordered_map does not move its
  // elements when it grows.
  const std::optional<std::string>& nick(const models::OccupantMentionIdentity& identity) {
    auto found = nicks_.find(&identity);
    if (found == nicks_.end()) {
      found = nicks_.emplace(&identity, identity_nick(body_, identity.nicks)).first;
    }
    return found->second;
  }

 private:
  std::string_view body_;
  const RoomOccupants& occupants_;
  std::optional<std::vector<std::size_t>> chars_;
  std::unordered_set<std::string_view> present_;
  // emplace keeps the first of equal keys.
  std::unordered_map<std::string_view, const models::OccupantMentionIdentity*> by_occupant_id_;
  std::unordered_map<std::string_view, const models::OccupantMentionIdentity*> by_real_jid_;
  std::unordered_map<const models::OccupantMentionIdentity*, std::optional<std::string>> nicks_;
};

// Pill of one individual mention, when it gets one.
std::optional<MentionPill> individual_pill(const ExplicitMention& mention,
                                           const MentionTarget::Individual& target,
                                           Lookup& lookup) {
  const models::OccupantMentionIdentity* identity = nullptr;
  std::optional<std::string> nick;
  // An empty occupant id counts as none; otherwise it could match an identity whose own id is
  // empty.
  if (target.occupant_id && !target.occupant_id->empty()) {
    identity = lookup.by_occupant_id(*target.occupant_id);
    if (identity) nick = lookup.nick(*identity);
  }
  // The JID is chosen in order: the one the mention names, the real JID of the identity, then the
  // nick's address in the room. Only the first two are real and are later checked against who is
  // present.
  std::optional<xmpp::Jid> jid;
  bool real = false;
  if (target.jid) {
    jid = target.jid;
    real = true;
  } else if (identity && identity->real_jid) {
    jid = identity->real_jid->jid();
    real = true;
  } else if (nick) {
    jid = occupant_jid(lookup.occupants(), *nick);
  }

  MentionPill pill;
  // The range counts characters, not bytes, and is cut to the body. In the 20 characters of "hey
  // @Alice and David", 5 to 10 gives "Alice"; 30 to 40 becomes 20 to 20, which is empty, so the
  // pill gets no range and takes its label from below.
  if (mention.begin && mention.end && *mention.begin < *mention.end) {
    const auto& chars = lookup.chars();
    const std::size_t count = chars.size() - 1;
    const std::size_t begin = std::min<std::size_t>(*mention.begin, count);
    const std::size_t end = std::min<std::size_t>(*mention.end, count);
    if (begin < end) {
      pill.label = lookup.body().substr(chars[begin], chars[end] - chars[begin]);
      // The range keeps the numbers of the mention while the label is cut at the end of the body:
      // 15 to 40 in that body gives the label "David" with the range 15 to 40.
      pill.range = std::pair{*mention.begin, *mention.end};
    }
  }
  if (!pill.range) {
    if (nick) {
      pill.label = *nick;
    } else if (jid) {
      pill.label = short_label(*jid);
    }
  }
  // Neither range, nick nor JID gave any text to show, so there is no pill.
  if (pill.label.empty()) return std::nullopt;
  // real is set only where jid is, so testing it first makes the dereference valid. This must also
  // come before jid is moved into the pill. An occupant address in the room is not looked up and
  // counts as in the room.
  pill.cls = real && !lookup.present(jid->str()) ? PillClass::NotInRoom : PillClass::InRoom;
  pill.jid = std::move(jid);
  return pill;
}

}  // namespace

std::string_view pill_color(PillClass cls) {
  switch (cls) {
    case PillClass::InRoom:
      return "#8a56c2";
    case PillClass::NotInRoom:
      return "#00b3c6";
    case PillClass::GroupMention:
      return "#c9820a";
  }
  return {};
}

// The longest nick that stands in the body as a whole word, else the last one listed. With "Al"
// and "Al Smith", the body "hi Al Smith" contains both, and the longer is taken.
std::optional<std::string> identity_nick(std::string_view body,
                                         const std::vector<std::string>& nicks) {
  if (nicks.empty()) return std::nullopt;
  std::vector<const std::string*> candidates;
  for (const auto& nick : nicks) candidates.push_back(&nick);
  // Pointers are sorted, so the list keeps its order and back() below is still the last nick
  // given. Among nicks of equal length the earlier one is tried first.
  std::ranges::stable_sort(candidates, std::greater{},
                           [](const std::string* nick) { return char_count(*nick); });
  for (const auto* nick : candidates) {
    if (!nick_ranges(body, *nick).empty()) return *nick;
  }
  return nicks.back();
}

std::vector<MentionPill> classify_mention_pills(
    std::string_view body, const std::vector<ExplicitMention>& explicit_mentions,
    const std::vector<xmpp::Jid>& mentioned_jids, const RoomOccupants& occupants) {
  std::vector<MentionPill> pills;
  // JIDs of the explicit pills, as text. Only the second loop asks it, so a person mentioned
  // explicitly twice gets two pills.
  std::unordered_set<std::string> seen;
  Lookup lookup(body, occupants);
  for (const auto& mention : explicit_mentions) {
    if (const auto* group = std::get_if<MentionGroup>(&mention.target.value)) {
      pills.push_back(
          {std::nullopt, std::string(group_word(*group)), std::nullopt, PillClass::GroupMention});
      continue;
    }
    const auto& target = std::get<MentionTarget::Individual>(mention.target.value);
    auto pill = individual_pill(mention, target, lookup);
    if (!pill) continue;
    if (pill->jid) seen.insert(pill->jid->str());
    pills.push_back(std::move(*pill));
  }
  // Whoever is present is skipped here, so each pill this loop adds can be NotInRoom without a
  // further test.
  for (const auto& jid : mentioned_jids) {
    if (seen.contains(jid.str()) || lookup.present(jid.str())) continue;
    std::optional<std::string> label;
    // An identity that lists no nicks gives none here, and the label then comes from the JID.
    if (const auto* identity = lookup.by_real_jid(jid.str())) label = lookup.nick(*identity);
    if (!label) label = short_label(jid);
    if (label->empty()) continue;
    pills.push_back({std::nullopt, std::move(*label), jid, PillClass::NotInRoom});
  }
  return pills;
}

// With a null jid the result is the coloured label alone, without a link around it.
std::string pill_html(std::string_view label, PillClass cls, const xmpp::Jid* jid) {
  std::string markup;
  markup.reserve(label.size() + 48);
  markup += "<font color=\"";
  markup += pill_color(cls);
  markup += "\"><b>@";
  push_escaped_text(label, markup);
  markup += "</b></font>";
  if (!jid) return markup;
  std::string out;
  out.reserve(jid->str().size() + markup.size() + 32);
  out += "<a href=\"xmpp:";
  // A double quote would end the href attribute and an ampersand could begin an entity, so neither
  // is copied as it stands.
  for (char c : jid->str()) {
    switch (c) {
      case ')':
        out += "%29";
        break;
      case '(':
        out += "%28";
        break;
      case '"':
        out += "%22";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  out += "\">";
  out += markup;
  out += "</a>";
  return out;
}

struct NickHighlighter::State {
  // The nicks, longest first.
  NickTrie nicks;
  // Keyed by the lowered nick, so a JID is found whatever the case, although the text search
  // itself heeds case.
  std::unordered_map<std::string, xmpp::Jid> jids;

  // Hands each whole-nick match (its whole extent tested, possessive included) to `visit` until
  // it returns false.
  template <class Visit>
  void each_whole_nick(const WordBounds& bounds, const Visit& visit) const {
    const std::string_view text = bounds.text();
    NickTrie::Found found;
    // The search goes on from the end of the extent whether or not the match passed, so matches
    // never overlap. In "Bob's" the extent 0 to 5 is tested, but the visitor gets 0 to 3.
    for (std::size_t from = 0; nicks.find(text, from, found); from = found.extent_end) {
      if (bounds.is_whole_nick(found.start, found.extent_end) &&
          !visit(Highlight{{found.start, found.end}, found.nick})) {
        return;
      }
    }
  }
};

NickHighlighter::NickHighlighter() : state_(std::make_unique<State>()) {}
// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from
// highlighter has no state, which is why has_pattern and jid_for test for null.
NickHighlighter::~NickHighlighter() = default;
NickHighlighter::NickHighlighter(NickHighlighter&&) noexcept = default;
NickHighlighter& NickHighlighter::operator=(NickHighlighter&&) noexcept = default;

NickHighlighter::NickHighlighter(const std::vector<std::string>& nicks,
                                 const RoomOccupants& occupants)
    : NickHighlighter() {
  std::vector<std::string_view> kept;
  std::set<std::string, std::less<>> lowered;
  for (const auto& nick : nicks) {
    const auto trimmed = base::trim_white_space(nick);
    if (trimmed.empty() || !is_valid_utf8_text(trimmed)) continue;
    // Of nicks that differ only in case the first spelling stays: after " Alice ", "alice" is
    // dropped, and only "Alice" is searched for.
    if (lowered.insert(models::lower_nick(trimmed)).second) kept.push_back(trimmed);
  }
  std::ranges::stable_sort(kept, std::greater{}, char_count);
  // Nicks of a single character are never highlighted. If nothing is left, the trie stays empty
  // and has_pattern answers false.
  std::erase_if(kept, [](std::string_view nick) { return char_count(nick) < 2; });
  if (kept.empty()) return;
  state_->nicks = NickTrie(kept);

  const auto present = occupants.present_real_jids_by_nick();
  for (const auto nick : kept) {
    auto lower = models::lower_nick(nick);
    // The real JID of a present occupant with this nick comes first, then the nick's address in
    // the room. With neither, the nick is still highlighted but jid_for returns null.
    if (const auto found = present.find(lower); found != present.end()) {
      state_->jids.emplace(std::move(lower), found->second->bare_jid->jid());
    } else if (auto jid = occupant_jid(occupants, nick)) {
      state_->jids.emplace(std::move(lower), std::move(*jid));
    }
  }
}

bool NickHighlighter::has_pattern() const {
  return state_ && !state_->nicks.empty();
}

std::vector<ByteRange> NickHighlighter::highlights(const WordBounds& bounds) const {
  std::vector<ByteRange> ranges;
  for_each_highlight(bounds,
                     [&](const Highlight& highlight) { ranges.push_back(highlight.range); });
  return ranges;
}

void NickHighlighter::for_each_highlight(const WordBounds& bounds,
                                         const std::function<void(const Highlight&)>& visit) const {
  // has_pattern comes first because it also guards against a null state. Text that is not valid
  // UTF-8 gets no highlights at all, whereas contains_valid_nick searches a converted copy.
  if (!has_pattern() || !bounds.is_valid_utf8()) return;
  state_->each_whole_nick(bounds, [&](const Highlight& highlight) {
    visit(highlight);
    return true;
  });
}

bool NickHighlighter::contains_valid_nick(std::string_view text) const {
  if (!has_pattern()) return false;
  const std::string valid = to_valid_utf8_text(text);
  const WordBounds bounds(valid, WordBounds::ValidUtf8{});
  bool found = false;
  state_->each_whole_nick(bounds, [&](const Highlight&) {
    found = true;
    // One match settles the answer, so false ends the search.
    return false;
  });
  return found;
}

// The pointer leads into the state's own map, so it is good only while that state lives.
const xmpp::Jid* NickHighlighter::jid_for(std::string_view nick) const {
  if (!state_) return nullptr;
  const auto found = state_->jids.find(models::lower_nick(nick));
  return found == state_->jids.end() ? nullptr : &found->second;
}

}  // namespace tessarin_core::format
