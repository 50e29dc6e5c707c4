// The typing models' state: incoming chat states, their timers voided by newer states, the
// start-up snapshot, the user's own chat states, and the account-wide store with its remaining
// times on a paused clock.

#include <gtest/gtest.h>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin/gui/global_typing_status.hpp"
#include "tessarin/gui/typing_status.hpp"
#include "tessarin_proto/events.hpp"

namespace {
namespace typing_status_test {

using namespace std::chrono_literals;
using namespace tessarin::gui::typing_status;
namespace global = tessarin::gui::global_typing_status;
namespace events = tessarin_proto::events;

// In a one-to-one chat the tests use this one address both as the chat and as the sender. In the
// room the sender ids are bare nicks such as "bob".
constexpr const char* kPeer = "peer@example.org";
constexpr const char* kRoom = "room@muc.example.org";

// The name may stay empty. The models then show the sender id as the nick, which is why several
// tests expect the peer's address in the list of nicks.
events::AppEvent state_event(std::string chat, std::string sender, IncomingState state,
                             bool is_group, std::string name = "") {
  return events::ChatStateUpdated{.update = {.chat_id = std::move(chat),
                                             .sender_id = std::move(sender),
                                             .sender_name = std::move(name),
                                             .state = state,
                                             .is_group = is_group}};
}

// Both texts must parse, because the results of from_str are dereferenced without a check. The
// sender is passed through as given, so a test can choose between a bare nick and a room address
// with the nick after the slash.
events::AppEvent message_event(const std::string& chat, const std::string& sender, bool groupchat) {
  tessarin_core::models::XmppMessage m{.chat_id = *tessarin_core::models::ChatId::from_str(chat)};
  m.sender_id = *tessarin_core::models::MessageSender::from_str(sender);
  m.kind = groupchat ? "groupchat" : "chat";
  return events::MessageReceived{.message = std::move(m)};
}

// Reads the property the way QML sees it and keeps its order, so it also serves to check sorting.
// A property that was never written gives an empty list too; a test that must tell the two apart
// looks at isValid() instead.
std::vector<std::string> nicks(const TessarinTypingStatus& model) {
  std::vector<std::string> out;
  for (const auto& item : model.typingParticipants().toList()) {
    out.push_back(item.toMap().value("nick").toString().toStdString());
  }
  return out;
}

// Finds the first timer whose action holds a K. The result points into `effects`, so it must not
// be used after that object is gone; callers copy it into a new action. When there is no such
// timer, `delay` keeps its old value.
template <class K>
const K* timer_of(const TypingEffects& effects, rt::Duration* delay = nullptr) {
  for (const auto& [after, action] : effects.timers) {
    if (const auto* kind = std::get_if<K>(&action.kind)) {
      if (delay) *delay = after;
      return kind;
    }
  }
  return nullptr;
}

// Exists to give the model a recipient, since without a session no chat states come out of its
// steps. The tests read the states from the returned effects and never deliver them to this actor.
struct SessionStandIn : rt::Actor<SessionStandIn> {
  tessarin_core::controller::SimpleResponse handle(SetChatState, Context&) { return {}; }
};

// A model on one chat, with a session to address (its mailbox is never read here).
struct TypingFixture {
  explicit TypingFixture(const char* chat = kPeer, bool is_group = false) {
    model.setIsGroup(is_group);
    model.set_chat(chat);
    model.set_session(rt::start<SessionStandIn>(arbiter.executor()).recipient<SetChatState>());
  }
  // Declared before the model so that it is destroyed after it: the model holds a recipient of an
  // actor started on this arbiter's executor.
  rt::Arbiter arbiter;
  TessarinTypingStatus model;
};

TEST(TypingStatus, AStateOfAnotherChatChangesNothing) {
  TypingFixture f;
  auto effects = f.model.apply_event(
      state_event("other@example.org", "other@example.org", IncomingState::Composing, false));
  EXPECT_TRUE(effects.timers.empty());
  EXPECT_FALSE(f.model.peerActive());
  // An invalid variant means the property was never written at all, which is stricter than finding
  // an empty list.
  EXPECT_FALSE(f.model.typingParticipants().isValid());
}

// No time passes here. The test takes the timers out of the returned effects and applies their
// actions by hand, in the place of the model actor, so that it can deliver a timer late, early or
// after a newer state.
TEST(TypingStatus, ComposingShowsThePeerUntilItsTimerUnlessANewerStateCame) {
  TypingFixture f;
  auto first = f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Composing, false));
  EXPECT_TRUE(f.model.peerActive());
  EXPECT_EQ(nicks(f.model), std::vector<std::string>{kPeer});
  rt::Duration delay{};
  // Composing starts two timers, one for the typing entry and one for the peer's presence. The
  // expected delays are the defaults of TypingTimings, as the fixture sets no others.
  const auto* active = timer_of<ActiveExpired>(first, &delay);
  ASSERT_TRUE(active);
  EXPECT_EQ(delay, 150s);
  const auto* typing = timer_of<TypingExpired>(first, &delay);
  ASSERT_TRUE(typing);
  EXPECT_EQ(delay, 30s);
  EXPECT_TRUE(first.avatar_lookups.empty());
  TypingStatusAction stale_typing{*typing};
  TypingStatusAction stale_active{*active};

  // A newer Composing voids the first timers.
  auto second = f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Composing, false));
  f.model.apply_action(stale_typing);
  f.model.apply_action(stale_active);
  EXPECT_EQ(nicks(f.model), std::vector<std::string>{kPeer});
  EXPECT_TRUE(f.model.peerActive());

  // Typing and presence run on separate sequences, so the end of the typing entry leaves the peer
  // present until the activity timer is applied as well.
  f.model.apply_action({*timer_of<TypingExpired>(second)});
  EXPECT_TRUE(nicks(f.model).empty());
  EXPECT_TRUE(f.model.peerActive());
  f.model.apply_action({*timer_of<ActiveExpired>(second)});
  EXPECT_FALSE(f.model.peerActive());
}

TEST(TypingStatus, PausedStaysInAOneToOneChatUntilAMessage) {
  TypingFixture f;
  auto effects =
      f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Paused, false, "Peer"));
  // A paused entry gets no typing timer, so time alone does not remove it. This test takes it away
  // with a message from the peer.
  EXPECT_EQ(timer_of<TypingExpired>(effects), nullptr);
  ASSERT_EQ(f.model.typingParticipants().toList().size(), 1);
  // The whole map is compared, so a key added to or dropped from the participant's item fails here
  // and not just a changed value.
  EXPECT_EQ(f.model.typingParticipants().toList()[0].toMap(),
            (QVariantMap{{"id", kPeer}, {"nick", "Peer"}, {"avatar", ""}, {"paused", true}}));
  // Own messages and other chats' messages leave it.
  f.model.apply_event(message_event("other@example.org", "other@example.org", false));
  EXPECT_EQ(nicks(f.model).size(), 1u);
  f.model.apply_event(message_event(kPeer, kPeer, false));
  EXPECT_TRUE(nicks(f.model).empty());
}

TEST(TypingStatus, InARoomPausedRemovesAndOnlyNewOccupantsAreLookedUp) {
  TypingFixture f(kRoom, true);
  auto first = f.model.apply_event(state_event(kRoom, "bob", IncomingState::Composing, true));
  ASSERT_EQ(first.avatar_lookups.size(), 1u);
  EXPECT_EQ(first.avatar_lookups[0].sender_id, "bob");
  // Rooms have no single peer, so a state in one starts no activity timer.
  EXPECT_EQ(timer_of<ActiveExpired>(first), nullptr);
  // A repeated Composing from a listed occupant moves the entry to a new sequence without asking
  // for another avatar. The sequence in the first lookup is stale from here on.
  auto again = f.model.apply_event(state_event(kRoom, "bob", IncomingState::Composing, true));
  EXPECT_TRUE(again.avatar_lookups.empty());

  // A stale avatar result changes nothing; a current one shows.
  f.model.apply_action({AvatarLoaded{first.avatar_lookups[0].sequence, kRoom, "bob", "file:///o"}});
  EXPECT_EQ(f.model.typingParticipants().toList()[0].toMap().value("avatar"), "");
  // The current sequence is read from the participant itself, because the second Composing
  // returned no lookup that could carry it.
  f.model.apply_action(
      {AvatarLoaded{f.model.participants().at("bob").sequence, kRoom, "bob", "file:///b"}});
  EXPECT_EQ(f.model.typingParticipants().toList()[0].toMap().value("avatar"), "file:///b");
  // The event names no chat or occupant; the entry is found by the avatar URL it shows, which must
  // equal original_url.
  f.model.apply_event(
      events::AvatarNormalized{.original_url = "file:///b", .normalized_url = "file:///b-centred"});
  EXPECT_EQ(f.model.participants().at("bob").avatar, "file:///b-centred");

  f.model.apply_event(state_event(kRoom, "carol", IncomingState::Composing, true));
  f.model.apply_event(state_event(kRoom, "bob", IncomingState::Paused, true));
  EXPECT_EQ(nicks(f.model), std::vector<std::string>{"carol"});
  // Carol is still composing when she leaves, so it is the occupant change, not a state or a
  // timer, that takes her off the list.
  f.model.apply_event(events::MucOccupantsChanged{
      .chat_id = kRoom, .changes = {{.nick = "carol", .present = false}}});
  EXPECT_TRUE(nicks(f.model).empty());
  EXPECT_FALSE(f.model.peerActive());
}

// In a one-to-one chat a display name decides on its own; in a room, or when that name is empty,
// the nicks of the participants are added up. Two nicks of 15 characters make 30 and still fit,
// while 15 and 16 make 31 and are too long. Nothing is counted for separators.
TEST(TypingStatus, NamesTooLongPastThirtyCharacters) {
  struct NamesCase {
    bool is_group;
    std::string display_name;
    std::vector<std::string> nicks;
    bool too_long;
  };
  const std::string thirty(30, 'a');
  const std::vector<NamesCase> cases{
      {false, thirty, {"x"}, false},
      {false, thirty + "b", {"x"}, true},
      // Characters, not bytes: thirty emoji are still short.
      {false,
       [] {
         std::string s;
         // Each emoji is one code point but four bytes in UTF-8 and two units in a QString. Thirty
         // of them would count as 120 or 60 if the model measured either of those sizes, and the
         // case would fail.
         for (int i = 0; i < 30; ++i) s += "😀";
         return s;
       }(),
       {"x"},
       false},
      {true, thirty + "b", {"x"}, false},
      {true, "", {std::string(15, 'a'), std::string(15, 'b')}, false},
      {true, "", {std::string(15, 'a'), std::string(16, 'b')}, true},
      {false, "", {std::string(15, 'a'), std::string(16, 'b')}, true},
  };
  for (const auto& c : cases) {
    TypingFixture f(c.is_group ? kRoom : kPeer, c.is_group);
    f.model.set_display_name(QString::fromStdString(c.display_name));
    // Each nick is sent as a sender id without a name, so every one becomes an entry of its own,
    // even in the one-to-one chat.
    for (const auto& nick : c.nicks) {
      f.model.apply_event(
          state_event(c.is_group ? kRoom : kPeer, nick, IncomingState::Composing, c.is_group));
    }
    EXPECT_EQ(f.model.typingNamesTooLong(), c.too_long) << c.display_name << " " << c.is_group;
  }
}

TEST(TypingStatus, ParticipantsSortByLowerCasedNickThenId) {
  TypingFixture f(kRoom, true);
  for (const char* nick : {"bob", "Alice", "ÄRNE", "carl"}) {
    f.model.apply_event(state_event(kRoom, nick, IncomingState::Composing, true));
  }
  // The order follows character values, not the rules of a language: "ä" comes after every ASCII
  // letter, so ÄRNE is last and not next to Alice.
  EXPECT_EQ(nicks(f.model), (std::vector<std::string>{"Alice", "bob", "carl", "ÄRNE"}));
}

TEST(TypingStatus, SnapshotsRestoreParticipantsAndActivity) {
  QVariantMap snapshot{{"active", true}, {"activeRemainingMs", 5000}};
  // With no participants listed, the presence is carried by a single Active update whose sender is
  // the chat itself.
  auto pairs = initial_state_updates(kPeer, false, snapshot);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first.state, IncomingState::Active);
  EXPECT_EQ(pairs[0].first.sender_id, kPeer);
  EXPECT_EQ(pairs[0].second.active, std::optional<rt::Duration>(5s));

  TypingFixture f;
  auto effects = f.model.apply_action({ApplySnapshot{pairs}});
  EXPECT_TRUE(f.model.peerActive());
  rt::Duration delay{};
  const auto* expiry = timer_of<ActiveExpired>(effects, &delay);
  ASSERT_TRUE(expiry);
  // The timer runs for the 5 seconds left in the snapshot and not for the full 150, so restoring a
  // state does not prolong it.
  EXPECT_EQ(delay, 5s);
  f.model.apply_action({*expiry});
  EXPECT_FALSE(f.model.peerActive());

  // Participants: an empty id is skipped, and with them "active" adds no pair.
  QVariantMap with_people{
      {"active", true},
      {"activeRemainingMs", -3},
      {"participants",
       QVariantList{QVariantMap{{"id", ""}, {"nick", "nobody"}},
                    QVariantMap{{"id", "bob"}, {"nick", "Bob"}, {"typingRemainingMs", "1200.9"}},
                    QVariantMap{{"id", "eve"}, {"nick", "Eve"}, {"paused", true}}}}};
  pairs = initial_state_updates(kRoom, true, with_people);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first.state, IncomingState::Composing);
  EXPECT_EQ(pairs[0].second.typing, std::optional<rt::Duration>(1200ms));
  EXPECT_EQ(pairs[0].second.active, std::optional<rt::Duration>(0ms));
  EXPECT_EQ(pairs[1].first.state, IncomingState::Paused);
  EXPECT_TRUE(pairs[1].first.is_group);
  // In a room the paused item is removed at once.
  TypingFixture room(kRoom, true);
  room.model.apply_action({ApplySnapshot{pairs}});
  EXPECT_EQ(nicks(room.model), std::vector<std::string>{"Bob"});
}

// Fractions are cut, not rounded, so "99.99" gives 99 ms. A number too large for the duration type
// is held at the largest value made of whole milliseconds instead of overflowing.
TEST(TypingStatus, VariantDurations) {
  struct DurationCase {
    QVariant value;
    std::optional<rt::Duration> expected;
  };
  const std::vector<DurationCase> cases{
      {QVariant(), std::nullopt},
      {"abc", std::nullopt},
      {250, 250ms},
      {"99.99", 99ms},
      {-5, 0ms},
      {"1e3", 1000ms},
      {QVariant(1e30), rt::Duration::max() - rt::Duration::max() % 1ms},
  };
  for (const auto& c : cases) {
    QVariantMap map;
    // An invalid variant stands for a missing key, so the first case tests absence and not a
    // stored empty value.
    if (c.value.isValid()) map.insert("t", c.value);
    EXPECT_EQ(variant_duration(map, "t"), c.expected) << c.value.toString().toStdString();
  }
}

TEST(TypingStatus, ChangingTheChatEmptiesTheListAndVoidsDueStates) {
  TypingFixture f;
  f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Composing, false));
  auto typing =
      f.model.apply_action({ComposerActivity{.chat = kPeer, .is_group = false, .has_text = true}});
  const auto* due = timer_of<OutgoingStateDue>(typing);
  ASSERT_TRUE(due);
  // Copied before the chat changes, to play a Paused timer that was started for the old chat and
  // fires after the switch.
  OutgoingStateDue pending = *due;
  int changes = 0;
  QObject::connect(&f.model, &TessarinTypingStatus::chatChanged, [&] { ++changes; });
  f.model.set_chat("other@example.org");
  // Setting the same chat again is no change and emits no second signal.
  f.model.set_chat("other@example.org");
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(nicks(f.model).empty());
  EXPECT_FALSE(f.model.peerActive());
  EXPECT_TRUE(f.model.apply_action({pending}).chat_states.empty());
  // Actions of the old chat send nothing.
  EXPECT_TRUE(f.model.apply_action({Finish{.chat = kPeer}}).chat_states.empty());
}

TEST(TypingStatus, OwnStatesGoToTheSessionAndDueStatesOnlyWhenCurrent) {
  TypingFixture f;
  auto first = f.model.apply_action({ComposerActivity{.chat = kPeer, .has_text = true}});
  auto second = f.model.apply_action({ComposerActivity{.chat = kPeer, .has_text = true}});
  ASSERT_EQ(first.chat_states.size(), 1u);
  EXPECT_EQ(first.chat_states[0].state, OutgoingState::Composing);
  EXPECT_EQ(first.chat_states[0].chat, kPeer);
  rt::Duration delay{};
  const auto* second_due = timer_of<OutgoingStateDue>(second, &delay);
  ASSERT_TRUE(second_due);
  EXPECT_EQ(delay, 10s);
  // The second keystroke moved the outgoing sequence on, so the first timer sends nothing. Paused
  // thus follows the last keystroke by 10 seconds, however many came before it.
  EXPECT_TRUE(f.model.apply_action({*timer_of<OutgoingStateDue>(first)}).chat_states.empty());
  auto paused = f.model.apply_action({*second_due});
  ASSERT_EQ(paused.chat_states.size(), 1u);
  EXPECT_EQ(paused.chat_states[0].state, OutgoingState::Paused);

  // `sent` is the state that goes out at once and `then` the one left to a timer; an empty `then`
  // means that no timer may be started.
  struct OwnCase {
    TypingStatusAction action;
    OutgoingState sent;
    std::optional<std::pair<rt::Duration, OutgoingState>> then;
  };
  // The last two cases differ in is_group alone: leaving a one-to-one chat sends Gone, leaving a
  // room sends Inactive. The flag comes from the action, as the model itself is one-to-one in
  // both.
  const std::vector<OwnCase> cases{
      {{ComposerActivity{.chat = kPeer, .has_text = false}},
       OutgoingState::Active,
       std::pair{60s, OutgoingState::Inactive}},
      {{SetAttention{.chat = kPeer, .active = true}},
       OutgoingState::Active,
       std::pair{60s, OutgoingState::Inactive}},
      {{SetAttention{.chat = kPeer, .active = false}}, OutgoingState::Inactive, std::nullopt},
      {{Finish{.chat = kPeer, .is_group = false}}, OutgoingState::Gone, std::nullopt},
      {{Finish{.chat = kPeer, .is_group = true}}, OutgoingState::Inactive, std::nullopt},
  };
  // All cases run on the same model in turn, so each one also replaces the follow-up state the
  // case before it may have left pending.
  for (const auto& c : cases) {
    auto effects = f.model.apply_action(c.action);
    ASSERT_EQ(effects.chat_states.size(), 1u);
    EXPECT_EQ(effects.chat_states[0].state, c.sent);
    const auto* next = timer_of<OutgoingStateDue>(effects, &delay);
    EXPECT_EQ(next != nullptr, c.then.has_value());
    if (next && c.then) {
      EXPECT_EQ(delay, c.then->first);
      EXPECT_EQ(next->state, c.then->second);
    }
  }

  // Without a session nothing goes out.
  TessarinTypingStatus alone;
  // The chat is set and matches the action, so the missing session is the one reason that nothing
  // is sent.
  alone.set_chat(kPeer);
  EXPECT_TRUE(
      alone.apply_action({ComposerActivity{.chat = kPeer, .has_text = true}}).chat_states.empty());
}

TEST(TypingStatus, ADisconnectClearsTypingButNotPresence) {
  TypingFixture f;
  f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Composing, false));
  f.model.apply_event(events::ConnectionChanged{.connected = false});
  EXPECT_TRUE(nicks(f.model).empty());
  // The presence is left to its own timer.
  EXPECT_TRUE(f.model.peerActive());
}

// ---- the account-wide store ----

QVariantMap chat_entry(const QVariant& states, const char* chat) {
  // A chat that is not in the store gives an empty map, not an error.
  return states.toMap().value(chat).toMap();
}

struct GlobalFixture {
  // Declared before the model so that the clock is already paused when the model is built and
  // stays so until the model is gone.
  rt::test_support::PausedClock clock;
  TessarinGlobalTypingStatus model;
};

TEST(GlobalTypingStatus, ComposingInAOneToOneChatThenItsTwoExpiries) {
  GlobalFixture f;
  auto timers = f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Composing, false));
  // The typing timer comes first and the activity timer second; the tests below rely on this order
  // when they index the result.
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[0].first, 30s);
  EXPECT_EQ(timers[1].first, 150s);
  QVariantMap chat = chat_entry(f.model.chatStates(), kPeer);
  EXPECT_EQ(chat.value("active"), true);
  EXPECT_EQ(chat.value("activeRemainingMs"), 150000);
  QVariantMap person = chat.value("participants").toList().value(0).toMap();
  EXPECT_EQ(person,
            (QVariantMap{
                {"id", kPeer}, {"nick", kPeer}, {"paused", false}, {"typingRemainingMs", 30000}}));

  f.clock.advance(1500ms);
  // Remaining times are figures written at the last update and do not count down by themselves.
  // After 1500 ms a refresh turns 150000 into 148500.
  f.model.refresh();
  EXPECT_EQ(chat_entry(f.model.chatStates(), kPeer).value("activeRemainingMs"), 148500);

  // The clock stands at 1.5 seconds, yet the expiry takes effect: a timer is judged by its
  // sequence, not by the time at which it arrives.
  f.model.apply_action(timers[0].second);
  chat = chat_entry(f.model.chatStates(), kPeer);
  EXPECT_EQ(chat.value("active"), true);
  EXPECT_TRUE(chat.value("participants").toList().isEmpty());
  f.model.apply_action(timers[1].second);
  // With neither a participant nor activity left, the chat itself drops out of the map.
  EXPECT_TRUE(f.model.chatStates().toMap().isEmpty());
}

TEST(GlobalTypingStatus, RoomsListTypingWithoutActivity) {
  GlobalFixture f;
  auto timers = f.model.apply_event(state_event(kRoom, "bob", IncomingState::Composing, true));
  ASSERT_EQ(timers.size(), 1u);
  QVariantMap chat = chat_entry(f.model.chatStates(), kRoom);
  EXPECT_EQ(chat.value("active"), false);
  EXPECT_FALSE(chat.contains("activeRemainingMs"));
  f.model.apply_action(timers[0].second);
  EXPECT_TRUE(f.model.chatStates().toMap().isEmpty());

  for (auto state : {IncomingState::Paused, IncomingState::Active, IncomingState::Gone,
                     IncomingState::Inactive}) {
    // The occupant is added anew for each state, so every pass shows that this one state removes
    // the entry, starts no timer and leaves no empty chat behind.
    f.model.apply_event(state_event(kRoom, "bob", IncomingState::Composing, true));
    EXPECT_TRUE(f.model.apply_event(state_event(kRoom, "bob", state, true)).empty());
    EXPECT_TRUE(f.model.store().chats().empty()) << static_cast<int>(state);
  }
}

TEST(GlobalTypingStatus, PausedKeepsItsEntryPastTheActivity) {
  GlobalFixture f;
  auto timers = f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Paused, false));
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].second.kind, global::GlobalTypingAction::Kind::ActiveExpiry);
  QVariantMap person =
      chat_entry(f.model.chatStates(), kPeer).value("participants").toList().value(0).toMap();
  EXPECT_EQ(person.value("paused"), true);
  EXPECT_FALSE(person.contains("typingRemainingMs"));
  // Activity ends but the paused participant remains, and that is enough to keep the chat in the
  // store.
  f.model.apply_action(timers[0].second);
  QVariantMap chat = chat_entry(f.model.chatStates(), kPeer);
  EXPECT_EQ(chat.value("active"), false);
  EXPECT_EQ(chat.value("participants").toList().size(), 1);
}

TEST(GlobalTypingStatus, MessagesClearTypingAndSecondStatesVoidFirstTimers) {
  GlobalFixture f;
  auto first = f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Composing, false));
  f.clock.advance(10s);
  auto second = f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Composing, false));
  f.model.apply_action(first[0].second);
  QVariantMap person =
      chat_entry(f.model.chatStates(), kPeer).value("participants").toList().value(0).toMap();
  // The full 30000 and not 20000: the second Composing at 10 seconds started the time afresh, and
  // the first timer applied just above did not remove the entry.
  EXPECT_EQ(person.value("typingRemainingMs"), 30000);

  f.model.apply_event(message_event(kPeer, kPeer, false));
  QVariantMap chat = chat_entry(f.model.chatStates(), kPeer);
  EXPECT_EQ(chat.value("active"), true);
  EXPECT_TRUE(chat.value("participants").toList().isEmpty());

  f.model.apply_event(state_event(kRoom, "bob", IncomingState::Composing, true));
  f.model.apply_event(state_event(kRoom, "carol", IncomingState::Composing, true));
  // The sender must equal the participant's id exactly. The room address with "/bob" does not
  // match the entry "bob", so both occupants stay; the bare nick further down does match.
  f.model.apply_event(message_event(kRoom, std::string(kRoom) + "/bob", true));
  auto room = chat_entry(f.model.chatStates(), kRoom).value("participants").toList();
  ASSERT_EQ(room.size(), 2);
  f.model.apply_event(message_event(kRoom, "bob", true));
  room = chat_entry(f.model.chatStates(), kRoom).value("participants").toList();
  ASSERT_EQ(room.size(), 1);
  EXPECT_EQ(room[0].toMap().value("id"), "carol");
}

TEST(GlobalTypingStatus, DisconnectRemovalAndAccountChangeEmptyTheStore) {
  struct ClearCase {
    const char* name;
    std::function<void(TessarinGlobalTypingStatus&)> run;
  };
  const std::vector<ClearCase> cases{
      {"disconnect", [](auto& m) { m.apply_event(events::ConnectionChanged{.connected = false}); }},
      {"chat removed", [](auto& m) { m.apply_event(events::ChatRemoved{.chat_id = kPeer}); }},
      {"account", [](auto& m) { m.set_account("other@example.org"); }},
  };
  for (const auto& c : cases) {
    GlobalFixture f;
    f.model.apply_event(state_event(kPeer, kPeer, IncomingState::Composing, false));
    c.run(f.model);
    EXPECT_TRUE(f.model.store().chats().empty()) << c.name;
    EXPECT_TRUE(f.model.chatStates().toMap().isEmpty()) << c.name;
    // Connecting again must not bring back what was cleared.
    f.model.apply_event(events::ConnectionChanged{.connected = true});
    EXPECT_TRUE(f.model.store().chats().empty()) << c.name;
  }
}

TEST(GlobalTypingStatus, RemainingMillisecondsStayInRange) {
  rt::Instant now{};
  EXPECT_EQ(global::remaining_ms(now - 1s, now), 0);
  EXPECT_EQ(global::remaining_ms(now + 1999999us, now), 1999);
  // Thirty days are 2592000000 ms, more than a 32-bit signed integer holds, so the result stops at
  // its maximum. A time already past gives 0, and parts of a millisecond are cut: 1999999 us
  // become 1999.
  EXPECT_EQ(global::remaining_ms(now + std::chrono::hours(24 * 30), now), 2147483647);
}

}  // namespace typing_status_test
}  // namespace
