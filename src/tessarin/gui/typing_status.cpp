/*
 * Keeps track of who is typing in the open chat and reports the local user's own state to the
 * other side. Calls from QML and bus events reach a model actor as messages; the model's apply
 * methods change its state and return TypingEffects, which the handlers carry out as timers,
 * outgoing states and avatar lookups. Timers and lookups come back to the same actor as actions
 * with the sequence number that was current when they were made, and an outdated number makes the
 * model ignore them. reinit has to run first, since actions posted before it are dropped.
 */
#include "tessarin/gui/typing_status.hpp"

#include <QVariantList>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "tessarin/gui/message_list.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin::gui::typing_status {
namespace {

namespace events = tessarin_proto::events;

QString typing_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Whole milliseconds of a non-negative number, saturating.
rt::Duration typing_millis(double value) {
  // Written this way round, the test also sends NaN to zero; converting NaN to an integer would be
  // undefined.
  if (!(value > 0)) return rt::Duration::zero();
  // The largest 64-bit number rounds up to 2^64 as a double, which no longer fits, so the
  // comparison below has to be >= and not >.
  constexpr double kMost = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t millis = value >= kMost ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(value);
  // rt::Duration counts nanoseconds in 64 bits: clamp what it cannot hold.
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Duration::max()).count());
  // The fraction is cut off, so 1500.9 becomes 1500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kLargest)));
}

// The arguments are taken by value because the coroutine suspends and goes on after the caller's
// variables are gone. Without a database or an active account it ends without an answer, and the
// participant stays as it is.
rt::Task<void> look_up_occupant_avatar(rt::Addr<TessarinTypingStatus::ModelActor> actor,
                                       AvatarLookup lookup) {
  auto pool = co_await tessarin_data::db::open_read();
  if (!pool) co_return;
  auto account = co_await tessarin_data::db::app_state::active_account(*pool);
  if (!account || !*account) co_return;
  // A room occupant's address is the room, a slash and the nickname, so sender_id has to be the
  // bare nickname here. The address is built before both parts are moved into the answer.
  std::string jid = lookup.chat + "/" + lookup.sender_id;
  auto url = co_await tessarin_data::db::avatar::avatar_file_url_with_policy(
      *pool, std::move(**account), std::move(jid), true);
  actor.do_send(TypingStatusAction{AvatarLoaded{.sequence = lookup.sequence,
                                                .chat = std::move(lookup.chat),
                                                .sender_id = std::move(lookup.sender_id),
                                                .avatar = url ? std::move(*url) : std::string()}});
}

}  // namespace

// The value is read through its text, so the number 1500 and the string " 1500 " both give 1500
// ms. A missing key or a text that is no number gives nullopt, which lets the default time apply,
// while a negative number gives zero and so expires at once.
std::optional<rt::Duration> variant_duration(const QVariantMap& map, const QString& key) {
  if (!map.contains(key)) return std::nullopt;
  bool ok = false;
  double value = map.value(key).toString().trimmed().toDouble(&ok);
  if (!ok) return std::nullopt;
  return typing_millis(value);
}

// Turns a snapshot into the same updates that the bus delivers, each with the time it has left, so
// that apply_and_schedule can treat both alike. The remaining active time belongs to the whole
// chat and is repeated in every pair.
std::vector<std::pair<ChatStateUpdate, ExpiryOverrides>> initial_state_updates(
    const std::string& chat, bool is_group, const QVariantMap& snapshot) {
  std::vector<std::pair<ChatStateUpdate, ExpiryOverrides>> pairs;
  const QVariant participants = snapshot.value("participants");
  const QVariantList items =
      participants.canConvert<QVariantList>() ? participants.toList() : QVariantList();
  const std::optional<rt::Duration> active = variant_duration(snapshot, "activeRemainingMs");
  for (const QVariant& item : items) {
    if (!item.canConvert<QVariantMap>()) continue;
    const QVariantMap entry = item.toMap();
    std::string id = entry.value("id").toString().toStdString();
    // The id becomes the key of the participant, so an entry without one cannot be stored.
    if (id.empty()) continue;
    ChatStateUpdate update{
        .chat_id = chat,
        .sender_id = std::move(id),
        .sender_name = entry.value("nick").toString().toStdString(),
        .state = entry.value("paused").toBool() ? IncomingState::Paused : IncomingState::Composing,
        .is_group = is_group};
    pairs.emplace_back(std::move(update),
                       ExpiryOverrides{variant_duration(entry, "typingRemainingMs"), active});
  }
  // This is needed only when nobody is listed: in a direct chat a composing or paused update
  // already marks the peer as active. An extra Active update would also remove an entry stored
  // under the chat's own id.
  if (snapshot.value("active").toBool() && pairs.empty()) {
    pairs.emplace_back(ChatStateUpdate{.chat_id = chat,
                                       .sender_id = chat,
                                       .state = IncomingState::Active,
                                       .is_group = is_group},
                       ExpiryOverrides{std::nullopt, active});
  }
  return pairs;
}

// ---- the model actor ----

void TypingStatusHandlers::handle(Actor& actor, TypingStatusAction action, Context& ctx) {
  TypingEffects effects;
  // The model only collects the effects here; they are carried out after with_model has returned.
  // When it reports false there is nothing to carry out.
  if (!actor.with_model(ctx, [&](TessarinTypingStatus& model) {
        effects = model.apply_action(std::move(action));
      })) {
    return;
  }
  run(actor, ctx, std::move(effects));
}

void TypingStatusHandlers::handle(Actor& actor, events::EventReceived message, Context& ctx) {
  TypingEffects effects;
  if (!actor.with_model(
          ctx, [&](TessarinTypingStatus& model) { effects = model.apply_event(*message.event); })) {
    return;
  }
  run(actor, ctx, std::move(effects));
}

void TypingStatusHandlers::run(Actor& actor, Context& ctx, TypingEffects effects) {
  for (auto& [delay, action] : effects.timers) {
    // The timer goes back through handle, so the effects of a due action are carried out too; a
    // due outgoing state is sent this way. The lambda is mutable so that it can move the action
    // out.
    ctx.run_later(delay, [action = std::move(action)](Actor& self, Context& c) mutable {
      handle(self, std::move(action), c);
    });
  }
  if (!effects.chat_states.empty()) {
    actor.with_model(ctx, [&](TessarinTypingStatus& model) {
      // Without a session the collected states are dropped, not kept for later.
      if (!model.session()) return;
      for (auto& state : effects.chat_states) model.session()->do_send(std::move(state));
    });
  }
  for (auto& lookup : effects.avatar_lookups) {
    ctx.spawn(look_up_occupant_avatar(ctx.address(), std::move(lookup)));
  }
}

}  // namespace tessarin::gui::typing_status

namespace typing_status = tessarin::gui::typing_status;
using typing_status::IncomingState;
using typing_status::OutgoingState;
using typing_status::TypingEffects;

TessarinTypingStatus::TessarinTypingStatus(QObject* parent) : ConnectedModel(parent) {}

void TessarinTypingStatus::reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) {
  // The actor has to exist before the subscriptions are wired to its address. set_ready comes
  // last, so that whatever reacts to it finds both the actor and the session in place.
  actor_ = tessarin::actor::start_model_actor(this, std::move(gui));
  tessarin::actor::wire_actor_subscriptions(*actors, *actor_);
  session_ = actors->xmpp.recipient<typing_status::SetChatState>();
  set_ready(true);
}

void TessarinTypingStatus::post(typing_status::TypingStatusAction action) {
  if (actor_) actor_->do_send(std::move(action));
}

// ---- properties ----

void TessarinTypingStatus::set_chat(const QString& chat) {
  std::string text = chat.toStdString();
  if (text == chat_) return;
  chat_ = std::move(text);
  // Raising both numbers disarms the pending timers of the old chat. The chat name alone would not
  // do: after switching away and back, an old timer would match again. Typing timers need no such
  // step, because their entries are removed below and later entries get higher numbers.
  ++active_sequence_;
  ++outgoing_sequence_;
  clear_participants();
  set_peer_active_flag(false);
  emit chatChanged();
}

void TessarinTypingStatus::set_display_name(const QString& name) {
  if (name == display_name_) return;
  display_name_ = name;
  // In a direct chat the length of this name decides typingNamesTooLong, so the flag has to be
  // worked out again while somebody is typing.
  if (!participants_.empty()) refresh_participants();
}

void TessarinTypingStatus::setTypingParticipants(const QVariant& value) {
  // This replaces only the published value; participants_ stays as it is, and the next
  // refresh_participants overwrites what was set here.
  typing_participants_ = value;
  emit typingParticipantsChanged();
}

void TessarinTypingStatus::setTypingNamesTooLong(bool value) {
  typing_names_too_long_ = value;
  emit typingNamesTooLongChanged();
}

void TessarinTypingStatus::setPeerActive(bool value) {
  peer_active_ = value;
  emit peerActiveChanged();
}

void TessarinTypingStatus::set_peer_active_flag(bool active) {
  // Unlike setPeerActive, this notifies only on a real change, so repeated states from the peer do
  // not wake the bindings.
  if (peer_active_ == active) return;
  peer_active_ = active;
  emit peerActiveChanged();
}

// ---- QML calls ----

void TessarinTypingStatus::setInitialChatState(const QVariantMap& snapshot) {
  if (!actor_ || chat_.empty()) return;
  auto updates = typing_status::initial_state_updates(chat_, is_group_, snapshot);
  if (updates.empty()) return;
  post({typing_status::ApplySnapshot{std::move(updates)}});
}

void TessarinTypingStatus::composerActivity(bool has_text) {
  // The chat is recorded at the time of the call. If another chat is open when the actor handles
  // the action, begin_outgoing refuses it, so the state cannot go to the wrong chat. setAttention
  // and finish work the same way.
  post({typing_status::ComposerActivity{
      .chat = chat_, .is_group = is_group_, .has_text = has_text}});
}

void TessarinTypingStatus::setAttention(bool active) {
  post({typing_status::SetAttention{.chat = chat_, .is_group = is_group_, .active = active}});
}

void TessarinTypingStatus::finish() {
  post({typing_status::Finish{.chat = chat_, .is_group = is_group_}});
}

// ---- the participants ----

void TessarinTypingStatus::refresh_participants() {
  // These pointers lead into participants_, so the map must not change until the list below is
  // built.
  std::vector<const typing_status::TypingParticipant*> sorted;
  for (const auto& [key, entry] : participants_) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    // Names are compared without regard to case, and the id settles ties. Two people with the same
    // nick therefore keep their order from one refresh to the next, which std::sort alone does not
    // promise.
    auto order = tessarin::gui::message_list::compare_utf8(
        QString::fromStdString(a->nick).toLower(), QString::fromStdString(b->nick).toLower());
    if (order != std::strong_ordering::equal) return order == std::strong_ordering::less;
    return a->id < b->id;
  });

  bool too_long = false;
  if (!is_group_ && sorted.size() == 1) {
    // toUcs4 counts code points, so an emoji outside the basic plane counts as one and not as two
    // UTF-16 units.
    too_long = display_name_.toUcs4().size() > 30;
  } else {
    qsizetype characters = 0;
    for (const auto* entry : sorted) {
      characters += QString::fromStdString(entry->nick).toUcs4().size();
    }
    // Only the nicks are counted, not the separators: nicks of 15 and 15 characters give 30 and
    // still fit, 16 and 15 give 31 and do not.
    too_long = characters > 30;
  }
  // The flag is updated before the list is published, so a handler of typingParticipantsChanged
  // already sees the flag that fits the new list.
  if (too_long != typing_names_too_long_) {
    typing_names_too_long_ = too_long;
    emit typingNamesTooLongChanged();
  }

  QVariantList list;
  for (const auto* entry : sorted) {
    QVariantMap map;
    map.insert("id", typing_status::typing_text(entry->id));
    map.insert("nick", typing_status::typing_text(entry->nick));
    map.insert("avatar", typing_status::typing_text(entry->avatar));
    map.insert("paused", entry->paused);
    list.push_back(map);
  }
  typing_participants_ = list;
  emit typingParticipantsChanged();
}

void TessarinTypingStatus::write_entry(const typing_status::ChatStateUpdate& update, bool paused) {
  // Every write takes a new number, so a typing timer started for an earlier state of the same
  // sender no longer matches the entry. The known avatar is carried over because
  // apply_and_schedule asks for one only when the sender is new.
  ++typing_sequence_;
  auto found = participants_.find(update.sender_id);
  std::string avatar = found == participants_.end() ? std::string() : found->second.avatar;
  participants_[update.sender_id] = typing_status::TypingParticipant{
      .sequence = typing_sequence_,
      .id = update.sender_id,
      .nick = update.sender_name.empty() ? update.sender_id : update.sender_name,
      .avatar = std::move(avatar),
      .paused = paused};
  refresh_participants();
}

bool TessarinTypingStatus::remove_entry(const std::string& key) {
  // An absent key changes nothing and emits nothing, so callers need not check first.
  if (participants_.erase(key) == 0) return false;
  refresh_participants();
  return true;
}

void TessarinTypingStatus::clear_participants() {
  if (participants_.empty()) return;
  participants_.clear();
  refresh_participants();
}

// Applies one incoming state to the open chat and returns the timers and lookups that follow from
// it; updates for other chats have no effect. In a direct chat it also maintains peer_active_,
// which has its own timer and sequence apart from the typing entries.
TypingEffects TessarinTypingStatus::apply_and_schedule(
    const typing_status::ChatStateUpdate& update, const typing_status::ExpiryOverrides& overrides) {
  TypingEffects effects;
  if (update.chat_id != chat_) return effects;
  const IncomingState state = update.state;
  if (!update.is_group && !is_group_) {
    // The number also rises when the peer becomes inactive or leaves, so that an older
    // ActiveExpired cannot match later.
    ++active_sequence_;
    if (state == IncomingState::Active || state == IncomingState::Composing ||
        state == IncomingState::Paused) {
      set_peer_active_flag(true);
      // A snapshot's remaining time goes before the default: with activeRemainingMs at 4000 the
      // flag expires after 4 seconds and not after the full timings_.active.
      effects.timers.emplace_back(overrides.active.value_or(timings_.active),
                                  typing_status::TypingStatusAction{typing_status::ActiveExpired{
                                      .sequence = active_sequence_, .chat = chat_}});
    } else {
      set_peer_active_flag(false);
    }
  }
  if (state == IncomingState::Composing) {
    // This has to be asked before write_entry, which inserts the sender.
    const bool is_new = !participants_.count(update.sender_id);
    write_entry(update, false);
    // typing_sequence_ is now the number that write_entry has just given this entry, so the timer
    // and the lookup below both refer to exactly this write.
    effects.timers.emplace_back(
        overrides.typing.value_or(timings_.typing),
        typing_status::TypingStatusAction{typing_status::TypingExpired{
            .sequence = typing_sequence_, .chat = chat_, .sender_id = update.sender_id}});
    if (update.is_group && is_new) {
      effects.avatar_lookups.push_back(
          {.sequence = typing_sequence_, .chat = chat_, .sender_id = update.sender_id});
    }
  } else if (state == IncomingState::Paused && !is_group_) {
    // The new number disarms the timer of the earlier composing state, and no new typing timer is
    // started. In a group a paused sender takes the branch below and leaves the list.
    write_entry(update, true);
  } else {
    remove_entry(update.sender_id);
  }
  return effects;
}

// ---- outgoing states ----

std::optional<std::uint64_t> TessarinTypingStatus::begin_outgoing(const std::string& chat) {
  // Refuses a chat that is no longer open and a model without a session. Otherwise the new number
  // cancels the follow-up state still waiting from the previous call.
  if (chat.empty() || chat != chat_ || !session_) return std::nullopt;
  return ++outgoing_sequence_;
}

void TessarinTypingStatus::send_state(TypingEffects& effects, const std::string& chat,
                                      bool is_group, OutgoingState state) {
  // A chat that does not parse as a JID sends nothing. The parsed form is sent, not the text as
  // given.
  auto jid = tessarin_core::models::parse_jid<xmpp::Jid>(chat);
  if (!jid) return;
  effects.chat_states.push_back({.chat = jid->str(), .is_group = is_group, .state = state});
}

void TessarinTypingStatus::outgoing(TypingEffects& effects, const std::string& chat, bool is_group,
                                    OutgoingState now,
                                    std::optional<std::pair<rt::Duration, OutgoingState>> then) {
  // Sends one state now and, if asked, plans another for later. If typing takes number 5 and the
  // next keystroke 6, the timer holding 5 finds 6 and stays silent, so Paused goes out only after
  // the last keystroke's delay.
  auto sequence = begin_outgoing(chat);
  if (!sequence) return;
  send_state(effects, chat, is_group, now);
  if (!then) return;
  effects.timers.emplace_back(
      then->first,
      typing_status::TypingStatusAction{typing_status::OutgoingStateDue{
          .chat = chat, .is_group = is_group, .sequence = *sequence, .state = then->second}});
}

TypingEffects TessarinTypingStatus::apply_action(typing_status::TypingStatusAction action) {
  TypingEffects effects;
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        // The updates of a snapshot are applied in their order and their effects joined.
        // apply_and_schedule returns no chat states, so only timers and lookups need merging.
        if constexpr (std::is_same_v<K, typing_status::ApplySnapshot>) {
          for (const auto& [update, overrides] : kind.updates) {
            TypingEffects more = apply_and_schedule(update, overrides);
            for (auto& timer : more.timers) effects.timers.push_back(std::move(timer));
            for (auto& lookup : more.avatar_lookups) effects.avatar_lookups.push_back(lookup);
          }
        } else if constexpr (std::is_same_v<K, typing_status::ComposerActivity>) {
          if (kind.has_text) {
            outgoing(effects, kind.chat, kind.is_group, OutgoingState::Composing,
                     std::pair{timings_.paused_after, OutgoingState::Paused});
          } else {
            // An emptied composer reports Active at once and Inactive after the delay, unless
            // another action takes a new number before that.
            outgoing(effects, kind.chat, kind.is_group, OutgoingState::Active,
                     std::pair{timings_.inactive_after, OutgoingState::Inactive});
          }
        } else if constexpr (std::is_same_v<K, typing_status::SetAttention>) {
          if (kind.active) {
            outgoing(effects, kind.chat, kind.is_group, OutgoingState::Active,
                     std::pair{timings_.inactive_after, OutgoingState::Inactive});
          } else {
            outgoing(effects, kind.chat, kind.is_group, OutgoingState::Inactive, std::nullopt);
          }
        } else if constexpr (std::is_same_v<K, typing_status::Finish>) {
          // Closing a group's page does not mean leaving the group, so it reports Inactive where a
          // direct chat reports Gone.
          outgoing(effects, kind.chat, kind.is_group,
                   kind.is_group ? OutgoingState::Inactive : OutgoingState::Gone, std::nullopt);
        } else if constexpr (std::is_same_v<K, typing_status::OutgoingStateDue>) {
          // The due state is sent without taking a new number and plans nothing further, so each
          // chain ends after its second state.
          if (kind.chat == chat_ && kind.sequence == outgoing_sequence_ && session_) {
            send_state(effects, kind.chat, kind.is_group, kind.state);
          }
        } else if constexpr (std::is_same_v<K, typing_status::TypingExpired>) {
          auto found = participants_.find(kind.sender_id);
          // The sender may have left the list or started typing again since the timer was set;
          // only the write that started it may be expired by it.
          if (kind.chat == chat_ && found != participants_.end() &&
              found->second.sequence == kind.sequence) {
            remove_entry(kind.sender_id);
          }
        } else if constexpr (std::is_same_v<K, typing_status::ActiveExpired>) {
          if (kind.chat == chat_ && kind.sequence == active_sequence_ && peer_active_) {
            set_peer_active_flag(false);
          }
        } else if constexpr (std::is_same_v<K, typing_status::AvatarLoaded>) {
          auto found = participants_.find(kind.sender_id);
          // An unchanged avatar is skipped, so an empty answer for an entry without an avatar does
          // not rebuild the list.
          if (kind.chat == chat_ && found != participants_.end() &&
              found->second.sequence == kind.sequence && found->second.avatar != kind.avatar) {
            found->second.avatar = kind.avatar;
            refresh_participants();
          }
        }
      },
      action.kind);
  return effects;
}

// ---- bus events ----

TypingEffects TessarinTypingStatus::apply_event(const tessarin_proto::events::AppEvent& event) {
  namespace events = tessarin_proto::events;
  if (const auto* changed = event.get_if<events::ConnectionChanged>()) {
    // Without a connection no state can arrive to say that somebody has stopped typing, so the
    // entries are dropped at once.
    if (!changed->connected) clear_participants();
    return {};
  }
  const tessarin_core::models::XmppMessage* message = nullptr;
  // Both events lead to the same handling. If one message arrives through both, the second pass
  // finds no entry and emits nothing.
  if (const auto* received = event.get_if<events::MessageReceived>()) message = &received->message;
  if (const auto* notified = event.get_if<events::NotificationMessage>()) {
    message = &notified->message;
  }
  if (message) {
    if (message->is_outgoing || message->chat_id.str() != chat_) return {};
    // A received message ends its sender's typing. In a group the others may still be typing, so
    // only the sender's entry goes; a direct chat has a single peer, so the whole list can be
    // cleared.
    if (message->kind == "groupchat") {
      remove_entry(std::string(message->sender_str()));
    } else {
      clear_participants();
    }
    return {};
  }
  if (const auto* state = event.get_if<events::ChatStateUpdated>()) {
    // Empty overrides make the default times apply, as a live state has just begun.
    return apply_and_schedule(state->update, {});
  }
  if (const auto* occupants = event.get_if<events::MucOccupantsChanged>()) {
    if (occupants->chat_id != chat_) return {};
    for (const auto& change : occupants->changes) {
      // An occupant who has left sends no further states, so the entry is removed without waiting
      // for its timer. The nickname serves as the key here.
      if (!change.present) remove_entry(change.nick);
    }
    return {};
  }
  if (const auto* normalized = event.get_if<events::AvatarNormalized>()) {
    // Several entries may share one avatar address, so all of them are changed first and the list
    // is rebuilt once.
    bool any = false;
    for (auto& [key, entry] : participants_) {
      if (entry.avatar != normalized->original_url) continue;
      entry.avatar = normalized->normalized_url;
      any = true;
    }
    if (any) refresh_participants();
    return {};
  }
  if (const auto* photo = event.get_if<events::SenderPhotoUpdated>()) {
    // Only a photo tied to the open room counts; an update without a room is ignored.
    if (!photo->update.muc_jid || *photo->update.muc_jid != chat_) return {};
    auto found = participants_.find(photo->update.jid);
    if (found == participants_.end()) return {};
    found->second.avatar = photo->update.photo;
    refresh_participants();
  }
  return {};
}
