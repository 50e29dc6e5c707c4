#pragma once

// `TessarinTypingStatus`: who is typing in one open chat, whether the peer of a one-to-one chat
// is present, and the user's own chat states sent for that chat. Module
// tessarin::gui::typing_status.
//
// Incoming states come as bus events and live until their timer; every timer carries the value
// of the sequence it belongs to (typing, activity or outgoing) and does nothing once a newer
// state has moved that sequence on. The object's steps return what the model actor must do
// (timers, chat states for the session, avatar lookups), so the state can be driven without one.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "rt/actor.hpp"
#include "rt/clock.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin_proto/events/chat.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"

namespace tessarin::gui::typing_status {

inline constexpr std::string_view kTypingStatusTarget = "tessarin::gui::typing_status";

using ChatStateUpdate = tessarin_proto::events::ChatStateUpdate;
using IncomingState = tessarin_proto::events::ChatState;
using OutgoingState = xmpp::xep::chat_states::ChatState;
using SetChatState = tessarin_session::actor::messages::SetChatState;

// How long the states last. The defaults are the product's; tests give shorter ones.
struct TypingTimings {
  // A composing participant is shown this long without a newer state.
  rt::Duration typing = std::chrono::seconds(30);
  // The peer counts as present this long after its last state.
  rt::Duration active = std::chrono::seconds(150);
  // After the user's last keystroke, Paused is sent this much later.
  rt::Duration paused_after = std::chrono::seconds(10);
  // After the user went idle or looked at the chat, Inactive is sent this much later.
  rt::Duration inactive_after = std::chrono::seconds(60);
};

// What a snapshot says is left of a typing entry and of the peer's activity.
struct ExpiryOverrides {
  std::optional<rt::Duration> typing;
  std::optional<rt::Duration> active;
};

struct TypingParticipant {
  std::uint64_t sequence = 0;
  std::string id;
  std::string nick;
  std::string avatar;
  bool paused = false;
};

// The model actor's own messages.
struct ApplySnapshot {
  std::vector<std::pair<ChatStateUpdate, ExpiryOverrides>> updates;
};
struct ComposerActivity {
  std::string chat;
  bool is_group = false;
  bool has_text = false;
};
struct SetAttention {
  std::string chat;
  bool is_group = false;
  bool active = false;
};
struct Finish {
  std::string chat;
  bool is_group = false;
};
struct OutgoingStateDue {
  std::string chat;
  bool is_group = false;
  std::uint64_t sequence = 0;
  OutgoingState state = OutgoingState::Active;
};
struct TypingExpired {
  std::uint64_t sequence = 0;
  std::string chat;
  std::string sender_id;
};
struct ActiveExpired {
  std::uint64_t sequence = 0;
  std::string chat;
};
struct AvatarLoaded {
  std::uint64_t sequence = 0;
  std::string chat;
  std::string sender_id;
  std::string avatar;
};
struct TypingStatusAction {
  std::variant<ApplySnapshot, ComposerActivity, SetAttention, Finish, OutgoingStateDue,
               TypingExpired, ActiveExpired, AvatarLoaded>
      kind;
};

// An occupant whose avatar is to be looked up for the entry of that typing sequence.
struct AvatarLookup {
  std::uint64_t sequence = 0;
  std::string chat;
  std::string sender_id;
};

// What one step asks of the model actor.
struct TypingEffects {
  std::vector<std::pair<rt::Duration, TypingStatusAction>> timers;
  std::vector<SetChatState> chat_states;
  std::vector<AvatarLookup> avatar_lookups;
};

// The pairs of a start-up snapshot (the shape of one value of the global model's chatStates).
std::vector<std::pair<ChatStateUpdate, ExpiryOverrides>> initial_state_updates(
    const std::string& chat, bool is_group, const QVariantMap& snapshot);
// A number of milliseconds under `key` (a decimal text or number); none when absent or not a
// number; negative values count as 0.
std::optional<rt::Duration> variant_duration(const QVariantMap& map, const QString& key);

class TypingStatusHandlers;

}  // namespace tessarin::gui::typing_status

// At global scope: QML and the meta-object know it as "TessarinTypingStatus".
class TessarinTypingStatus : public tessarin::actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QString chat READ chat WRITE set_chat NOTIFY chatChanged)
  Q_PROPERTY(bool isGroup READ isGroup WRITE setIsGroup)
  Q_PROPERTY(QString displayName READ displayName WRITE set_display_name)
  Q_PROPERTY(QVariant typingParticipants READ typingParticipants WRITE setTypingParticipants NOTIFY
                 typingParticipantsChanged)
  Q_PROPERTY(bool typingNamesTooLong READ typingNamesTooLong WRITE setTypingNamesTooLong NOTIFY
                 typingNamesTooLongChanged)
  Q_PROPERTY(bool peerActive READ peerActive WRITE setPeerActive NOTIFY peerActiveChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  using Handlers = tessarin::gui::typing_status::TypingStatusHandlers;
  using ModelActor = tessarin::actor::ConnectedModelActor<TessarinTypingStatus>;

  explicit TessarinTypingStatus(QObject* parent = nullptr);

  QString chat() const { return QString::fromStdString(chat_); }
  void set_chat(const QString& chat);
  bool isGroup() const { return is_group_; }
  void setIsGroup(bool is_group) { is_group_ = is_group; }
  QString displayName() const { return display_name_; }
  void set_display_name(const QString& name);
  QVariant typingParticipants() const { return typing_participants_; }
  void setTypingParticipants(const QVariant& value);
  bool typingNamesTooLong() const { return typing_names_too_long_; }
  void setTypingNamesTooLong(bool value);
  bool peerActive() const { return peer_active_; }
  void setPeerActive(bool value);

  Q_INVOKABLE void setInitialChatState(const QVariantMap& snapshot);
  Q_INVOKABLE void composerActivity(bool has_text);
  Q_INVOKABLE void setAttention(bool active);
  Q_INVOKABLE void finish();

  void reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override {
    return tessarin::gui::typing_status::kTypingStatusTarget;
  }

  // The steps the model actor runs; each returns what it must do next.
  tessarin::gui::typing_status::TypingEffects apply_action(
      tessarin::gui::typing_status::TypingStatusAction action);
  tessarin::gui::typing_status::TypingEffects apply_event(
      const tessarin_proto::events::AppEvent& event);
  tessarin::gui::typing_status::TypingEffects apply_and_schedule(
      const tessarin::gui::typing_status::ChatStateUpdate& update,
      const tessarin::gui::typing_status::ExpiryOverrides& overrides);
  void refresh_participants();

  // Where the user's chat states go; reinit takes the session actor's. Without one nothing is
  // sent.
  void set_session(std::optional<rt::Recipient<tessarin::gui::typing_status::SetChatState>> s) {
    session_ = std::move(s);
  }
  const std::optional<rt::Recipient<tessarin::gui::typing_status::SetChatState>>& session() const {
    return session_;
  }
  void set_timings(tessarin::gui::typing_status::TypingTimings timings) { timings_ = timings; }
  const std::unordered_map<std::string, tessarin::gui::typing_status::TypingParticipant>&
  participants() const {
    return participants_;
  }

 signals:
  void chatChanged();
  void typingParticipantsChanged();
  void typingNamesTooLongChanged();
  void peerActiveChanged();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  void post(tessarin::gui::typing_status::TypingStatusAction action);
  // The session address and the next outgoing sequence, or nothing for another or empty chat.
  std::optional<std::uint64_t> begin_outgoing(const std::string& chat);
  void send_state(tessarin::gui::typing_status::TypingEffects& effects, const std::string& chat,
                  bool is_group, tessarin::gui::typing_status::OutgoingState state);
  void outgoing(
      tessarin::gui::typing_status::TypingEffects& effects, const std::string& chat, bool is_group,
      tessarin::gui::typing_status::OutgoingState now,
      std::optional<std::pair<rt::Duration, tessarin::gui::typing_status::OutgoingState>> then);
  void write_entry(const tessarin::gui::typing_status::ChatStateUpdate& update, bool paused);
  bool remove_entry(const std::string& key);
  void clear_participants();
  void set_peer_active_flag(bool active);

  std::string chat_;
  bool is_group_ = false;
  QString display_name_;
  QVariant typing_participants_;
  bool typing_names_too_long_ = false;
  bool peer_active_ = false;
  std::unordered_map<std::string, tessarin::gui::typing_status::TypingParticipant> participants_;
  std::uint64_t typing_sequence_ = 0;
  std::uint64_t active_sequence_ = 0;
  std::uint64_t outgoing_sequence_ = 0;
  std::optional<rt::Addr<ModelActor>> actor_;
  std::optional<rt::Recipient<tessarin::gui::typing_status::SetChatState>> session_;
  tessarin::gui::typing_status::TypingTimings timings_;
};

namespace tessarin::gui::typing_status {

using ::TessarinTypingStatus;

// The model actor's handlers of the object's own messages and of bus events.
class TypingStatusHandlers {
 public:
  using Actor = TessarinTypingStatus::ModelActor;
  using Context = Actor::Context;

  static void handle(Actor& actor, TypingStatusAction action, Context& ctx);
  static void handle(Actor& actor, tessarin_proto::events::EventReceived message, Context& ctx);

 private:
  static void run(Actor& actor, Context& ctx, TypingEffects effects);
};

}  // namespace tessarin::gui::typing_status
