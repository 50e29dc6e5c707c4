#pragma once

// A stand-in for the command layer's handlers that later work brings: it serves fixed records
// to the QML models through the recipients of a copy of the bridge's actor bundle, and records
// the commands it was sent.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bridge_env.hpp"
#include "rt/actor.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "tessarin/actor/registry.hpp"
#include "tessarin_app/model_links.hpp"

namespace tessarin_test::bridge {

namespace stand_in_messages = tessarin_app::commands::messages;

// What the stand-in answers; shared with the test, read on the stand-in's thread.
struct StandInAnswers {
  std::vector<tessarin_core::models::LiveLocationSessionRef> live_sessions;
  // A place lookup whose latitude is negative waits for this before it answers.
  rt::Notify release_held_place;
  // Place lookups answered so far; counted as the reply is set.
  std::atomic<int> places_answered{0};
};

class CommandStandIn : public rt::Actor<CommandStandIn> {
 public:
  explicit CommandStandIn(std::shared_ptr<StandInAnswers> answers) : answers_(std::move(answers)) {}

  std::vector<tessarin_core::models::LiveLocationSessionRef> handle(
      stand_in_messages::RequestLiveLocationSessions, Context&) {
    return answers_->live_sessions;
  }

  rt::Task<tessarin_core::models::PlaceNamePayload> handle(
      stand_in_messages::ResolvePlaceName query, Context&) {
    if (query.latitude < 0) co_await answers_->release_held_place.notified();
    std::string label =
        (query.city ? "City " : "Place ") + std::to_string(static_cast<int>(query.latitude));
    ++answers_->places_answered;
    co_return tessarin_core::models::PlaceNamePayload{.latitude = query.latitude,
                                                      .longitude = query.longitude,
                                                      .label = label + ", Land",
                                                      .primary = label,
                                                      .secondary = "Land"};
  }

 private:
  std::shared_ptr<StandInAnswers> answers_;
};

// The bridge's actors with the model links pointed at a stand-in, and a registry over them.
struct StandInWorld {
  std::shared_ptr<StandInAnswers> answers = std::make_shared<StandInAnswers>();
  rt::Addr<CommandStandIn> stand_in =
      rt::start<CommandStandIn>(actors()->worker_arbiter->executor(), answers);
  tessarin::actor::SharedActors bundle = [this] {
    auto copy = std::make_shared<tessarin_app::actor::Actors>(*actors());
    copy->links.point_at(stand_in);
    return tessarin::actor::SharedActors(copy);
  }();
  std::unique_ptr<tessarin::actor::ActorRegistry> registry =
      tessarin::actor::ActorRegistry::from_actors(bundle,
                                                  tessarin_test::bridge::registry().gui_executor());
};

}  // namespace tessarin_test::bridge
