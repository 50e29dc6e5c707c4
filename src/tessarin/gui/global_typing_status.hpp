#pragma once

// `TessarinGlobalTypingStatus`: who is typing and which peers are active in every chat of the
// session, as `chatStates`, a map from chat id to the start-up snapshot that a chat's
// TessarinTypingStatus takes. Driven by bus events and its own expiry timers; sends nothing.
// Deadlines are instants of rt's monotonic clock. Module tessarin::gui::global_typing_status.

#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/clock.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin/gui/typing_status.hpp"

namespace tessarin::gui::global_typing_status {

inline constexpr std::string_view kGlobalTypingTarget = "tessarin::gui::global_typing_status";

using typing_status::ChatStateUpdate;
using typing_status::TypingTimings;

enum class TypingState { None, Composing, Paused };

struct ParticipantActivity {
  std::optional<rt::Instant> typing_deadline;
  std::optional<rt::Instant> active_deadline;
  std::uint64_t typing_sequence = 0;
  std::uint64_t active_sequence = 0;
  std::string name;
  bool active = false;
  TypingState typing = TypingState::None;
};

struct ChatActivity {
  std::unordered_map<std::string, ParticipantActivity> participants;
};

// Which expiry timers an applied state needs.
struct StateExpiry {
  std::optional<std::uint64_t> typing_sequence;
  std::optional<std::uint64_t> active_sequence;
  std::string chat_id;
  std::string sender_id;
};

// Every chat with at least one typing or active participant.
class GlobalTypingStore {
 public:
  StateExpiry apply(const ChatStateUpdate& update, const TypingTimings& timings);
  bool expire_typing(const std::string& chat, const std::string& sender, std::uint64_t sequence);
  bool expire_active(const std::string& chat, const std::string& sender, std::uint64_t sequence);
  bool clear_typing_for_message(const std::string& chat, const std::string& sender, bool is_group);
  bool remove_participant(const std::string& chat, const std::string& sender);
  void remove_empty_chat(const std::string& chat);
  // Whether the chat had an entry.
  bool remove_chat(const std::string& chat);
  // Whether there was any chat.
  bool clear();

  const std::unordered_map<std::string, ChatActivity>& chats() const { return chats_; }

 private:
  std::unordered_map<std::string, ChatActivity> chats_;
  std::uint64_t sequence_ = 0;
};

// A timer's message to the model actor.
struct GlobalTypingAction {
  enum class Kind { TypingExpiry, ActiveExpiry };
  Kind kind = Kind::TypingExpiry;
  std::string chat_id;
  std::string sender_id;
  std::uint64_t sequence = 0;
};

// The chatStates map of the store at `now`.
QVariantMap chat_states_map(const GlobalTypingStore& store, rt::Instant now);
// Milliseconds from `now` to `deadline`: 0 when it has passed, at most 2147483647.
int remaining_ms(rt::Instant deadline, rt::Instant now);

class GlobalTypingHandlers;

}  // namespace tessarin::gui::global_typing_status

// At global scope: QML and the meta-object know it as "TessarinGlobalTypingStatus".
class TessarinGlobalTypingStatus : public tessarin::actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QString account READ account WRITE set_account NOTIFY accountChanged)
  Q_PROPERTY(QVariant chatStates READ chatStates WRITE setChatStates NOTIFY chatStatesChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  using Handlers = tessarin::gui::global_typing_status::GlobalTypingHandlers;
  using ModelActor = tessarin::actor::ConnectedModelActor<TessarinGlobalTypingStatus>;
  using Timer = std::pair<rt::Duration, tessarin::gui::global_typing_status::GlobalTypingAction>;

  explicit TessarinGlobalTypingStatus(QObject* parent = nullptr);

  QString account() const { return account_; }
  void set_account(const QString& account);
  QVariant chatStates() const { return chat_states_; }
  void setChatStates(const QVariant& value);

  void reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override {
    return tessarin::gui::global_typing_status::kGlobalTypingTarget;
  }

  // The model actor's steps; each gives the timers to set.
  std::vector<Timer> apply_event(const tessarin_proto::events::AppEvent& event);
  void apply_action(const tessarin::gui::global_typing_status::GlobalTypingAction& action);
  // Rebuilds chatStates from the store and emits chatStatesChanged.
  void refresh();

  void set_timings(tessarin::gui::typing_status::TypingTimings timings) { timings_ = timings; }
  const tessarin::gui::global_typing_status::GlobalTypingStore& store() const { return store_; }

 signals:
  void accountChanged();
  void chatStatesChanged();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  QString account_;
  QVariant chat_states_;
  tessarin::gui::global_typing_status::GlobalTypingStore store_;
  tessarin::gui::typing_status::TypingTimings timings_;
  std::optional<rt::Addr<ModelActor>> actor_;
};

namespace tessarin::gui::global_typing_status {

using ::TessarinGlobalTypingStatus;

class GlobalTypingHandlers {
 public:
  using Actor = TessarinGlobalTypingStatus::ModelActor;
  using Context = Actor::Context;

  static void handle(Actor& actor, GlobalTypingAction action, Context& ctx);
  static void handle(Actor& actor, tessarin_proto::events::EventReceived message, Context& ctx);
};

}  // namespace tessarin::gui::global_typing_status
