// The people of the open chat as the chat view knows them: the composer's mention candidates,
// the room's occupants and their identities, the nick highlighter built from the occupant
// candidates, and the re-rendering of exactly the rows whose mentions these change.

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin/gui/chat_view.hpp"

namespace chat_view = tessarin::gui::chat_view;
namespace message_list = tessarin::gui::message_list;
namespace models = tessarin_core::models;

namespace tessarin::gui::chat_view {
namespace {

// Answers about candidates, occupants and addresses are merged into candidate_store_,
// room_occupants_ and known_addresses_, the state from which the rows are rendered. Each merge
// works out what is new or changed, and a test per row then picks the rows to render again. The
// state has to be updated before the rows, because the renderer is built from it; that is why
// add_mention_candidates rebuilds the nick highlighter before its callers refresh the rows.
// Candidate and occupant answers for a chat other than chat_ are dropped.
constexpr std::string_view kChatViewMethodsTarget = "tessarin::gui::chat_view::methods";
constexpr std::string_view kOccupantKind = "occupant";

QString mention_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

QVariantMap candidate_map(const models::MentionCandidate& candidate) {
  return {{"label", mention_text(candidate.label)},
          {"token", mention_text(candidate.token)},
          {"kind", mention_text(candidate.kind)},
          {"avatar", mention_text(candidate.avatar)},
          {"subtitle", mention_text(candidate.subtitle)},
          {"alias", mention_text(candidate.alias)},
          {"groupRank", candidate.group_rank}};
}

QVariantMap occupant_map(const models::RoomOccupantView& occupant) {
  return {{"nick", mention_text(occupant.nick)},
          {"status", mention_text(occupant.status)},
          {"groupLabel", mention_text(occupant.group_label)},
          {"avatar", mention_text(occupant.avatar)},
          {"bareJid", occupant.bare_jid ? mention_text(occupant.bare_jid->str()) : QString()},
          {"groupRank", static_cast<int>(occupant.group_rank)},
          {"present", occupant.present}};
}

// Fills the stored member from the incoming one when only the incoming one has a value.
bool fill_if_missing(std::string& stored, const std::string& incoming) {
  // Tells the caller whether a value was really stored, so that a merge which fills no gap does
  // not count as a change.
  if (!stored.empty() || incoming.empty()) return false;
  stored = incoming;
  return true;
}

}  // namespace

// Only room messages give nicks. The display name and the nick in the sender's address may be the
// same, and then both are returned; add_mention_candidates folds them by their lower-case token.
std::vector<std::string> store_mention_candidates(const models::XmppMessage& message) {
  std::vector<std::string> nicks;
  if (message.kind != "groupchat") return nicks;
  std::string_view name = base::trim_white_space(message.sender_name);
  if (!name.empty()) nicks.emplace_back(name);
  if (message.sender_id) {
    if (auto nick = message.sender_id->nick()) {
      std::string_view trimmed = base::trim_white_space(*nick);
      if (!trimmed.empty()) nicks.emplace_back(trimmed);
    }
  }
  return nicks;
}

// Label and token are the same nick, and the occupant kind makes the entry take part in the rename
// lookup and in the highlighter. Avatar, subtitle and alias stay empty, so a fuller candidate that
// arrives later can fill them.
models::MentionCandidate mention_candidate_from_nick(const std::string& nick) {
  return {.label = nick, .token = nick, .kind = std::string(kOccupantKind)};
}

}  // namespace tessarin::gui::chat_view

// ---- the invokables ----

QVariantMap TessarinChatView::loadMentionCandidates(bool is_group, const QString& fallback_name) {
  // The returned map is empty in every case. The candidates come later through answered(), which
  // passes them to update_mention_candidates.
  auto id = chat_id();
  if (closing() || !id) return {};
  ask(chat_view::messages::RequestMentionCandidates{
      .chat_id = *id, .chat_name = fallback_name.toStdString(), .is_group = is_group});
  return {};
}

QVariantMap TessarinChatView::loadRoomOccupants() {
  auto id = chat_id();
  if (closing() || !id) return {};
  ask(chat_view::messages::RequestRoomOccupants{.chat_id = *id});
  return {};
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::RequestMentionCandidates>,
                                models::MentionCandidatesPayload reply) {
  update_mention_candidates(reply);
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::RequestRoomOccupants>,
                                models::RoomOccupants reply) {
  update_room_occupants(reply);
}

// ---- candidates ----

void TessarinChatView::update_mention_candidates(const models::MentionCandidatesPayload& payload) {
  if (chat_view::mention_text(payload.chat_id.str()) != chat_) return;
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> added = add_mention_candidates(payload.candidates);
  refresh_blocks_for_mention_changes(added, false);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  base::log::debug(chat_view::kChatViewMethodsTarget,
                   "mention candidates merged chat={} received={} added_nicks={} total={} "
                   "elapsed_ms={}",
                   payload.chat_id.str(), payload.candidates.size(), added.size(),
                   candidate_store_.size(), elapsed);
}

// Adds unknown candidates and fills gaps in known ones; a value already stored is not overwritten.
// The result holds the labels of the newly added occupants, which the callers need to find the
// rows to render again.
std::vector<std::string> TessarinChatView::add_mention_candidates(
    std::vector<models::MentionCandidate> candidates) {
  // A former nick of an occupant stands for the occupant's current (last) nick.
  std::unordered_map<std::string, std::string> current_nick;
  for (const auto& identity : room_occupants_.identities) {
    if (identity.nicks.empty()) continue;
    for (const auto& nick : identity.nicks) {
      // With the nicks Ann and Annie in that order, both "ann" and "annie" lead to Annie. If two
      // identities share a nick, the later identity wins.
      current_nick[models::lower_nick(nick)] = identity.nicks.back();
    }
  }
  std::unordered_map<std::string, std::size_t> stored;
  for (std::size_t i = 0; i < candidate_store_.size(); ++i) {
    // emplace keeps the first index if two stored tokens differ only in case.
    stored.emplace(models::lower_nick(candidate_store_[i].token), i);
  }

  std::vector<std::string> new_occupants;
  bool changed = false;
  for (auto& candidate : candidates) {
    candidate.token = std::string(base::trim_white_space(candidate.token));
    candidate.label = std::string(base::trim_white_space(candidate.label));
    if (candidate.token.empty() || candidate.label.empty()) continue;
    const bool occupant = candidate.kind == chat_view::kOccupantKind;
    if (occupant) {
      // The rename comes before the key is computed, so a message under an old nick finds the
      // entry of the current nick and adds no second one.
      if (auto renamed = current_nick.find(models::lower_nick(candidate.token));
          renamed != current_nick.end()) {
        candidate.token = renamed->second;
        candidate.label = renamed->second;
      }
    }
    std::string key = models::lower_nick(candidate.token);
    if (auto known = stored.find(key); known != stored.end()) {
      auto& kept = candidate_store_[known->second];
      // The operator |= makes the call each time, where || would skip it once changed is true and
      // leave the later gaps open.
      changed |= chat_view::fill_if_missing(kept.avatar, candidate.avatar);
      changed |= chat_view::fill_if_missing(kept.subtitle, candidate.subtitle);
      changed |= chat_view::fill_if_missing(kept.alias, candidate.alias);
      continue;
    }
    if (occupant) new_occupants.push_back(candidate.label);
    // The size before push_back is the index the candidate is about to get. Recording it lets a
    // duplicate later in the same batch find this entry.
    stored.emplace(std::move(key), candidate_store_.size());
    candidate_store_.push_back(std::move(candidate));
    changed = true;
  }
  // Without a change the order, the highlighter and the published list all still hold. The result
  // is empty here, since adding an occupant also sets changed.
  if (!changed) return new_occupants;

  // Sorting moves the entries and makes the indices in stored wrong, so it waits until the loop is
  // done. A lower group rank comes first, then the label without regard to case; equal entries
  // keep their order.
  std::stable_sort(candidate_store_.begin(), candidate_store_.end(),
                   [](const models::MentionCandidate& a, const models::MentionCandidate& b) {
                     if (a.group_rank != b.group_rank) return a.group_rank < b.group_rank;
                     return models::lower_nick(a.label) < models::lower_nick(b.label);
                   });
  // The highlighter is built from occupant labels alone, so a filled gap or a candidate of another
  // kind needs no rebuild.
  if (!new_occupants.empty()) rebuild_nick_highlighter();
  QVariantList maps;
  for (const auto& candidate : candidate_store_)
    maps.push_back(chat_view::candidate_map(candidate));
  mention_candidates_ = maps;
  emit mentionCandidatesChanged();
  return new_occupants;
}

// Offers the senders of the shown messages and the extra nicks as occupants, then renders again
// the rows that name a new one. The result counts what was offered, duplicates and known nicks
// included, not what was added.
std::size_t TessarinChatView::merge_shown_candidates(const std::vector<models::XmppMessage>& shown,
                                                     const std::vector<std::string>& nicks) {
  std::vector<models::MentionCandidate> candidates;
  for (const auto& message : shown) {
    for (const auto& nick : chat_view::store_mention_candidates(message)) {
      candidates.push_back(chat_view::mention_candidate_from_nick(nick));
    }
  }
  for (const auto& nick : nicks) candidates.push_back(chat_view::mention_candidate_from_nick(nick));
  // The count is taken here because the vector is moved away below.
  const std::size_t offered = candidates.size();
  if (offered == 0) return 0;
  refresh_blocks_for_mention_changes(add_mention_candidates(std::move(candidates)), false);
  return offered;
}

void TessarinChatView::rebuild_nick_highlighter() {
  std::vector<std::string> labels;
  for (const auto& candidate : candidate_store_) {
    if (candidate.kind == chat_view::kOccupantKind) labels.push_back(candidate.label);
  }
  std::stable_sort(labels.begin(), labels.end(), [](const std::string& a, const std::string& b) {
    return models::lower_nick(a) < models::lower_nick(b);
  });
  nick_highlighter_ = tessarin_core::format::NickHighlighter(labels, room_occupants_);
}

// ---- occupants ----

void TessarinChatView::refresh_room_occupants(const std::string& room) {
  if (chat_view::mention_text(room) != chat_ || closing() || !actor_) return;
  auto id = chat_id();
  if (!id) return;
  ask(chat_view::messages::RequestRoomOccupants{.chat_id = *id});
}

void TessarinChatView::update_room_occupants(const models::RoomOccupants& answer) {
  if (!answer.room || chat_view::mention_text(answer.room->str()) != chat_) return;
  QVariantList maps;
  for (const auto& occupant : answer.occupants) {
    maps.push_back(chat_view::occupant_map(occupant));
    // The addresses of present occupants are remembered for the renderer. Nothing here takes an
    // address out again, so someone who leaves the room stays known.
    if (!occupant.present || !occupant.bare_jid) continue;
    if (std::find(known_addresses_.begin(), known_addresses_.end(), *occupant.bare_jid) ==
        known_addresses_.end()) {
      known_addresses_.push_back(*occupant.bare_jid);
    }
  }
  // Both comparisons need the previous occupants and so must run before room_occupants_ is
  // overwritten.
  const bool classification_changed = answer.classification_changed(room_occupants_);
  const std::vector<std::string> changed_nicks = answer.changed_nicks(room_occupants_);
  room_occupants_ = answer;
  room_occupants_variant_ = maps;
  emit roomOccupantsChanged();
  refresh_blocks_for_mention_changes(changed_nicks, classification_changed);
}

// ---- rendering again ----

void TessarinChatView::rerender_rows(const tessarin_core::format::MessageRenderer& renderer,
                                     const std::function<bool(const MessageListItem&)>& affected) {
  message_list::MessageListModel::ChangeScope scope(*list_);
  for (std::size_t i = 0; i < list_->rows().size(); ++i) {
    if (!affected(list_->rows()[i])) continue;
    // The row is copied, changed and handed back through replace_row, so the model carries out the
    // change itself.
    MessageListItem row = list_->rows()[i];
    row.formattedBlocks =
        message_list::blocks_to_variant(renderer.render(row.text.toStdString(), row.mention_data));
    list_->replace_row(i, std::move(row));
  }
}

void TessarinChatView::refresh_blocks_for_mention_changes(const std::vector<std::string>& nicks,
                                                          bool classification_changed) {
  if (nicks.empty() && !classification_changed) return;
  // Two highlighters are at work: this one knows just the changed nicks and selects rows, while
  // the renderer uses the full nick_highlighter_, so a selected row keeps the marks of its other
  // nicks.
  const tessarin_core::format::NickHighlighter changed(nicks, room_occupants_);
  const tessarin_core::format::MessageRenderer renderer(room_occupants_, nick_highlighter_,
                                                        known_addresses_);
  rerender_rows(renderer, [&](const MessageListItem& row) {
    // A new classification can alter how an explicit mention is shown although no nick changed, so
    // these rows are selected whatever their text says.
    if (classification_changed &&
        (!row.mention_data.explicit_mentions.empty() || !row.mention_data.reference_jids.empty())) {
      return true;
    }
    return !nicks.empty() && changed.contains_valid_nick(row.text.toStdString());
  });
}

void TessarinChatView::update_known_jids(const models::KnownJidsPayload& payload) {
  std::vector<std::string> added;
  for (const std::string& text : payload.jids) {
    auto jid = xmpp::BareJid::parse(text);
    if (!jid) continue;
    // Each new address is appended at once, so this search also catches one that is listed twice
    // in the same payload.
    if (std::find(known_addresses_.begin(), known_addresses_.end(), *jid) !=
        known_addresses_.end()) {
      continue;
    }
    known_addresses_.push_back(*jid);
    added.push_back(jid->str());
  }
  if (added.empty()) return;
  // The renderer is built after the loop, so it already sees the added addresses.
  const tessarin_core::format::MessageRenderer renderer(room_occupants_, nick_highlighter_,
                                                        known_addresses_);
  rerender_rows(renderer, [&](const MessageListItem& row) {
    const std::string text = row.text.toStdString();
    // This is a plain substring search. A row that holds the address as part of a longer one is
    // rendered again too, which costs time but uses the same renderer.
    return std::any_of(added.begin(), added.end(),
                       [&](const std::string& jid) { return text.find(jid) != std::string::npos; });
  });
}
