/*
 * Tracks who is typing or active in each chat and publishes it to QML as one nested map. Events
 * reach the actor's handler, which lets the model update its store and gets back the timers to
 * start; when a timer fires, its action returns through the other handler and expires one mark.
 * Timers are not cancelled here: each carries the sequence number of the update that started it,
 * and the store ignores it if a newer update has replaced that mark. The map is rebuilt after
 * changes, so the store remains the source of truth.
 */
#include "tessarin/gui/global_typing_status.hpp"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <limits>

#include "tessarin/gui/message_list.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui::global_typing_status {
namespace {

namespace events = tessarin_proto::events;
using IncomingState = typing_status::IncomingState;

QString global_typing_text(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

// ---- the store ----

StateExpiry GlobalTypingStore::apply(const ChatStateUpdate& update, const TypingTimings& timings) {
  // The counter belongs to the whole store, so no two updates share a number, even when a
  // participant is removed and comes back.
  const std::uint64_t s = ++sequence_;
  const rt::Instant now = rt::now();
  TypingState typing = TypingState::None;
  bool active = false;
  if (update.state == IncomingState::Composing) {
    typing = TypingState::Composing;
    // Activity is kept for direct chats only. In a group, Composing is the one state that is
    // stored; the others fall through to the removal below.
    active = !update.is_group;
  } else if (update.state == IncomingState::Paused && !update.is_group) {
    typing = TypingState::Paused;
    active = true;
  } else if (update.state == IncomingState::Active && !update.is_group) {
    active = true;
  } else {
    remove_participant(update.chat_id, update.sender_id);
    // Without sequence numbers the caller starts no timers.
    return {.chat_id = update.chat_id, .sender_id = update.sender_id};
  }

  StateExpiry expiry{.chat_id = update.chat_id, .sender_id = update.sender_id};
  ParticipantActivity& entry = chats_[update.chat_id].participants[update.sender_id];
  entry.name = update.sender_name.empty() ? update.sender_id : update.sender_name;
  entry.typing = typing;
  if (typing == TypingState::None) {
    entry.typing_deadline.reset();
  } else {
    // Paused takes a new number although it starts no typing timer; otherwise the timer of the
    // earlier Composing would still match and clear the pause.
    entry.typing_sequence = s;
    if (typing == TypingState::Paused) {
      entry.typing_deadline.reset();
    } else {
      entry.typing_deadline = now + timings.typing;
      expiry.typing_sequence = s;
    }
  }
  entry.active = active;
  if (active) {
    entry.active_sequence = s;
    entry.active_deadline = now + timings.active;
    expiry.active_sequence = s;
  } else {
    entry.active_deadline.reset();
  }
  remove_empty_chat(update.chat_id);
  return expiry;
}

bool GlobalTypingStore::expire_typing(const std::string& chat, const std::string& sender,
                                      std::uint64_t sequence) {
  auto found = chats_.find(chat);
  if (found == chats_.end()) return false;
  auto entry = found->second.participants.find(sender);
  // Rejects a timer that has been overtaken. If Composing arrives as update 5 and again as 6,
  // timer 5 finds 6 stored and does nothing, while timer 6 clears the mark. The None test covers
  // marks cleared by a message or an Active state, which leave the number unchanged.
  if (entry == found->second.participants.end() || entry->second.typing_sequence != sequence ||
      entry->second.typing == TypingState::None) {
    return false;
  }
  entry->second.typing_deadline.reset();
  entry->second.typing = TypingState::None;
  // An entry lives as long as it is typing or active; the active mark has its own timer and may
  // outlast the typing one.
  if (!entry->second.active) found->second.participants.erase(entry);
  remove_empty_chat(chat);
  return true;
}

bool GlobalTypingStore::expire_active(const std::string& chat, const std::string& sender,
                                      std::uint64_t sequence) {
  auto found = chats_.find(chat);
  if (found == chats_.end()) return false;
  auto entry = found->second.participants.find(sender);
  if (entry == found->second.participants.end() || entry->second.active_sequence != sequence ||
      !entry->second.active) {
    return false;
  }
  entry->second.active_deadline.reset();
  entry->second.active = false;
  if (entry->second.typing == TypingState::None) found->second.participants.erase(entry);
  remove_empty_chat(chat);
  return true;
}

bool GlobalTypingStore::clear_typing_for_message(const std::string& chat, const std::string& sender,
                                                 bool is_group) {
  auto found = chats_.find(chat);
  if (found == chats_.end()) return false;
  auto& participants = found->second.participants;
  bool any = false;
  // In a direct chat the sender is ignored and all typing marks are cleared, while active marks
  // stay. In a group only the sender's own entry is touched.
  if (!is_group) {
    for (auto it = participants.begin(); it != participants.end();) {
      any = any || it->second.typing != TypingState::None;
      it->second.typing = TypingState::None;
      // erase returns the next iterator, so the loop never advances from an erased entry.
      it = it->second.active ? std::next(it) : participants.erase(it);
    }
  } else if (auto entry = participants.find(sender); entry != participants.end()) {
    if (entry->second.typing != TypingState::None) {
      entry->second.typing = TypingState::None;
      if (!entry->second.active) participants.erase(entry);
      any = true;
    }
  }
  remove_empty_chat(chat);
  return any;
}

bool GlobalTypingStore::remove_participant(const std::string& chat, const std::string& sender) {
  auto found = chats_.find(chat);
  if (found == chats_.end()) return false;
  bool removed = found->second.participants.erase(sender) > 0;
  remove_empty_chat(chat);
  return removed;
}

void GlobalTypingStore::remove_empty_chat(const std::string& chat) {
  // Keeps the rule that a stored chat has at least one participant, which clear relies on to
  // report whether anything was dropped. Iterators to the chat may be invalid after this call.
  auto found = chats_.find(chat);
  if (found != chats_.end() && found->second.participants.empty()) chats_.erase(found);
}

bool GlobalTypingStore::remove_chat(const std::string& chat) {
  return chats_.erase(chat) > 0;
}

bool GlobalTypingStore::clear() {
  if (chats_.empty()) return false;
  // The sequence counter is not reset, so timers started before the clearing cannot match entries
  // made after it.
  chats_.clear();
  return true;
}

// ---- chatStates ----

int remaining_ms(rt::Instant deadline, rt::Instant now) {
  // A deadline that has passed gives 0, never a negative time. Fractions are cut off, so 1.9 ms
  // becomes 1, and the cap keeps the result within a 32-bit int.
  if (deadline <= now) return 0;
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<std::int64_t>(millis, std::numeric_limits<std::int32_t>::max()));
}

QVariantMap chat_states_map(const GlobalTypingStore& store, rt::Instant now) {
  QVariantMap states;
  for (const auto& [chat, activity] : store.chats()) {
    std::vector<std::pair<const std::string*, const ParticipantActivity*>> typing;
    std::optional<rt::Instant> latest;
    for (const auto& [key, entry] : activity.participants) {
      if (entry.typing != TypingState::None) typing.emplace_back(&key, &entry);
      if (entry.active && entry.active_deadline) {
        // A chat stays active as long as its longest-lasting participant: with deadlines 10 s and
        // 25 s away, 25 s is reported.
        latest = latest ? std::max(*latest, *entry.active_deadline) : *entry.active_deadline;
      }
    }
    // Sorts by lower-cased name and then by id, so that equal names keep the same order from one
    // refresh to the next.
    std::sort(typing.begin(), typing.end(), [](const auto& a, const auto& b) {
      auto order = message_list::compare_utf8(global_typing_text(a.second->name).toLower(),
                                              global_typing_text(b.second->name).toLower());
      if (order != std::strong_ordering::equal) return order == std::strong_ordering::less;
      return *a.first < *b.first;
    });
    QVariantList participants;
    for (const auto& [key, entry] : typing) {
      QVariantMap map;
      map.insert("id", global_typing_text(*key));
      map.insert("nick", global_typing_text(entry->name));
      map.insert("paused", entry->typing == TypingState::Paused);
      // The key is left out for a paused participant, so QML must expect it to be undefined.
      if (entry->typing == TypingState::Composing && entry->typing_deadline) {
        map.insert("typingRemainingMs", remaining_ms(*entry->typing_deadline, now));
      }
      participants.push_back(map);
    }
    QVariantMap chat_map;
    chat_map.insert("active", latest.has_value());
    if (latest) chat_map.insert("activeRemainingMs", remaining_ms(*latest, now));
    chat_map.insert("participants", participants);
    states.insert(global_typing_text(chat), chat_map);
  }
  return states;
}

// ---- the model actor ----

void GlobalTypingHandlers::handle(Actor& actor, GlobalTypingAction action, Context& ctx) {
  actor.with_model(ctx, [&](TessarinGlobalTypingStatus& model) { model.apply_action(action); });
}

void GlobalTypingHandlers::handle(Actor& actor, events::EventReceived message, Context& ctx) {
  std::vector<TessarinGlobalTypingStatus::Timer> timers;
  // If the model cannot be reached, the handler stops and starts no timers.
  if (!actor.with_model(ctx, [&](TessarinGlobalTypingStatus& model) {
        timers = model.apply_event(*message.event);
      })) {
    return;
  }
  for (auto& [delay, action] : timers) {
    // The callback holds the action by value and no pointer into the store; the entry is looked up
    // again when the timer fires.
    ctx.run_later(delay, [action = std::move(action)](Actor& self, Context& c) mutable {
      handle(self, std::move(action), c);
    });
  }
}

}  // namespace tessarin::gui::global_typing_status

namespace global_typing_status = tessarin::gui::global_typing_status;
using global_typing_status::GlobalTypingAction;

TessarinGlobalTypingStatus::TessarinGlobalTypingStatus(QObject* parent) : ConnectedModel(parent) {}

void TessarinGlobalTypingStatus::reinit(const tessarin::actor::SharedActors& actors,
                                        rt::Executor gui) {
  // The actor must exist before the subscriptions are wired to it, and readiness is announced
  // last.
  actor_ = tessarin::actor::start_model_actor(this, std::move(gui));
  tessarin::actor::wire_actor_subscriptions(*actors, *actor_);
  set_ready(true);
}

void TessarinGlobalTypingStatus::set_account(const QString& account) {
  if (account == account_) return;
  account_ = account;
  emit accountChanged();
  // Typing marks belong to the old account, so they are dropped; the map is rebuilt only if there
  // were any.
  if (store_.clear()) refresh();
}

void TessarinGlobalTypingStatus::setChatStates(const QVariant& value) {
  // Replaces the published value only. The store is untouched, so the next refresh overwrites what
  // was set here.
  chat_states_ = value;
  emit chatStatesChanged();
}

void TessarinGlobalTypingStatus::refresh() {
  // Remaining times are measured now and do not count down until the next refresh.
  chat_states_ = global_typing_status::chat_states_map(store_, rt::now());
  emit chatStatesChanged();
}

void TessarinGlobalTypingStatus::apply_action(const GlobalTypingAction& action) {
  bool changed = action.kind == GlobalTypingAction::Kind::TypingExpiry
                     ? store_.expire_typing(action.chat_id, action.sender_id, action.sequence)
                     : store_.expire_active(action.chat_id, action.sender_id, action.sequence);
  if (changed) refresh();
}

std::vector<TessarinGlobalTypingStatus::Timer> TessarinGlobalTypingStatus::apply_event(
    const tessarin_proto::events::AppEvent& event) {
  namespace events = tessarin_proto::events;
  std::vector<Timer> timers;
  if (const auto* changed = event.get_if<events::ConnectionChanged>()) {
    // A lost connection drops all marks, while a regained one changes nothing here.
    if (!changed->connected && store_.clear()) refresh();
    return timers;
  }
  const tessarin_core::models::XmppMessage* message = nullptr;
  if (const auto* received = event.get_if<events::MessageReceived>()) message = &received->message;
  if (const auto* notified = event.get_if<events::NotificationMessage>()) {
    message = &notified->message;
  }
  if (message) {
    // An incoming message ends its sender's typing mark; an outgoing one says nothing about the
    // other side.
    if (!message->is_outgoing &&
        store_.clear_typing_for_message(message->chat_id.str(), std::string(message->sender_str()),
                                        message->kind == "groupchat")) {
      refresh();
    }
    return timers;
  }
  if (const auto* state = event.get_if<events::ChatStateUpdated>()) {
    auto expiry = store_.apply(state->update, timings_);
    // Refreshes even when the state repeats, because the deadlines have moved.
    refresh();
    // The delay is the same timing that apply used for the deadline, so the timer fires at about
    // the moment the mark runs out.
    if (expiry.typing_sequence) {
      timers.emplace_back(timings_.typing,
                          GlobalTypingAction{.kind = GlobalTypingAction::Kind::TypingExpiry,
                                             .chat_id = expiry.chat_id,
                                             .sender_id = expiry.sender_id,
                                             .sequence = *expiry.typing_sequence});
    }
    if (expiry.active_sequence) {
      timers.emplace_back(timings_.active,
                          GlobalTypingAction{.kind = GlobalTypingAction::Kind::ActiveExpiry,
                                             .chat_id = expiry.chat_id,
                                             .sender_id = expiry.sender_id,
                                             .sequence = *expiry.active_sequence});
    }
    return timers;
  }
  if (const auto* occupants = event.get_if<events::MucOccupantsChanged>()) {
    bool any = false;
    for (const auto& change : occupants->changes) {
      // The removal stands before || any on purpose: the other way round, short-circuiting would
      // skip the remaining removals after the first success. The nick serves as the participant
      // key.
      if (!change.present) any = store_.remove_participant(occupants->chat_id, change.nick) || any;
    }
    if (any) refresh();
    return timers;
  }
  if (const auto* removed = event.get_if<events::ChatRemoved>()) {
    if (store_.remove_chat(removed->chat_id)) refresh();
    return timers;
  }
  if (const auto* room = event.get_if<events::MucRemoved>()) {
    // The room's address is the chat key here, so this drops the same entry as ChatRemoved would.
    if (store_.remove_chat(room->room_jid)) refresh();
  }
  return timers;
}
