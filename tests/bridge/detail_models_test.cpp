// The live-location and place-name objects against a stand-in of the command layer's handlers
// and the real event bus.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariant>

#include <memory>

#include "command_stand_in.hpp"
#include "tessarin/gui/live_location.hpp"
#include "tessarin/gui/place_name.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test::bridge {
namespace {
namespace detail_models_test {

using tessarin::gui::TessarinLiveLocation;
using tessarin::gui::TessarinPlaceName;
using tessarin_core::models::LiveLocationSessionRef;
namespace events = tessarin_proto::events;

// Connecting finishes on the event loop, so the loop is pumped until the model reports ready. The
// property carries a raw pointer to a registry the world owns, so the world is declared before the
// model in each test and outlives it. A failed wait is only recorded, since a function returning a
// value cannot use ASSERT_TRUE.
template <class T>
std::unique_ptr<T> connected(StandInWorld& world) {
  auto model = std::make_unique<T>();
  model->setProperty("registry", QVariant::fromValue<QObject*>(world.registry.get()));
  EXPECT_TRUE(pump_until([&] { return model->ready(); }));
  return model;
}

LiveLocationSessionRef session(const std::string& chat, std::int64_t expires, bool simulated,
                               double latitude) {
  return {.chat = *tessarin_core::models::ChatId::from_str(chat),
          .expires_ts = expires,
          .latitude = latitude,
          .longitude = 2.5,
          .simulated = simulated};
}

TEST(LiveLocation, MirrorsTheFirstSessionOfItsChat) {
  StandInWorld world;
  world.answers->live_sessions = {session("other@example.org", 1, false, 9.0),
                                  session("ann@example.org", 1700000123, true, 48.5),
                                  session("ann@example.org", 5, false, 1.0)};
  auto live = connected<TessarinLiveLocation>(world);
  QSignalSpy changed(live.get(), &TessarinLiveLocation::sessionChanged);
  live->setProperty("chatId", "ann@example.org");
  ASSERT_TRUE(pump_until([&] { return live->active(); }));
  EXPECT_EQ(live->expires(), 1700000123.0);
  EXPECT_TRUE(live->simulated());
  EXPECT_EQ(live->latitude(), 48.5);
  EXPECT_EQ(live->longitude(), 2.5);
  // All fields arrive under one signal.
  EXPECT_EQ(changed.count(), 1);

  // The same chat again sends nothing; an equal list emits nothing; a list in which only
  // `simulated` differs emits once.
  live->setProperty("chatId", "ann@example.org");
  // No wait follows this equal list: the flipped list is sent after it on the same bus, so an
  // extra signal would make the count below 3 instead of 2.
  actors()->event_bus.do_send(events::PublishEventQueued::from(
      events::LiveLocationSessionsChanged{.sessions = world.answers->live_sessions}));
  auto flipped = world.answers->live_sessions;
  flipped[1].simulated = false;
  actors()->event_bus.do_send(
      events::PublishEventQueued::from(events::LiveLocationSessionsChanged{.sessions = flipped}));
  ASSERT_TRUE(pump_until([&] { return !live->simulated(); }));
  EXPECT_EQ(changed.count(), 2);

  // A list without the chat clears the session.
  actors()->event_bus.do_send(
      events::PublishEventQueued::from(events::LiveLocationSessionsChanged{}));
  ASSERT_TRUE(pump_until([&] { return !live->active(); }));
  EXPECT_EQ(live->expires(), 0.0);
  EXPECT_EQ(live->latitude(), 0.0);
  EXPECT_EQ(changed.count(), 3);
}

TEST(PlaceName, ShowsOnlyTheLatestLookupsAnswer) {
  StandInWorld world;
  TessarinPlaceName unconnected;
  unconnected.resolve(1, 1);
  EXPECT_FALSE(unconnected.resolving());

  auto place = connected<TessarinPlaceName>(world);
  QSignalSpy changed(place.get(), &TessarinPlaceName::resolvedChanged);
  place->resolve(std::numeric_limits<double>::quiet_NaN(), 1);
  place->resolve(1, std::numeric_limits<double>::infinity());
  EXPECT_EQ(changed.count(), 0);

  // Overlapping lookups: the older one is answered last and shows nothing.
  place->resolve(-7, 1);
  // The negative latitude holds the first lookup, so this one overtakes it. Resolving is already
  // true by now, hence one signal for two calls.
  place->resolveCity(3, 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(place->resolving());
  ASSERT_TRUE(pump_until([&] { return !place->resolving(); }));
  EXPECT_EQ(place->label(), "City 3, Land");
  EXPECT_EQ(place->primary(), "City 3");
  EXPECT_EQ(place->secondary(), "Land");
  EXPECT_EQ(changed.count(), 2);
  world.answers->release_held_place.notify_one();
  // The counter rises before the reply is returned, so 2 does not prove that the model has
  // received it; the next lookup settles that.
  ASSERT_TRUE(pump_until([&] { return world.answers->places_answered == 2; }));
  // The held answer is applied (or not) before the answer of any later lookup.
  place->resolve(4, 1);
  ASSERT_TRUE(pump_until([&] { return place->label() == "Place 4, Land"; }));
  // Lookup 4 adds two signals, one at its start and one at its answer; the held answer adds none.
  EXPECT_EQ(changed.count(), 4);

  // An answer after clear changes nothing.
  place->resolve(-8, 1);
  place->clear();
  EXPECT_EQ(place->label(), "");
  EXPECT_FALSE(place->resolving());
  // Starting the held lookup gives the fifth signal and clearing it the sixth, both without
  // pumping.
  EXPECT_EQ(changed.count(), 6);
  world.answers->release_held_place.notify_one();
  // The four answers are those for 3, -7, 4 and -8.
  ASSERT_TRUE(pump_until([&] { return world.answers->places_answered == 4; }));
  place->resolve(5, 1);
  ASSERT_TRUE(pump_until([&] { return place->label() == "Place 5, Land"; }));
  EXPECT_EQ(changed.count(), 8);
}

}  // namespace detail_models_test
}  // namespace
}  // namespace tessarin_test::bridge
