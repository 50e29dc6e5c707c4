#pragma once

// A stand-in for the command layer's handlers that later work brings: it serves fixed records
// to the QML models through the recipients of a copy of the bridge's actor bundle, and records
// the commands it was sent.

#include <atomic>
#include <memory>
#include <mutex>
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
  tessarin_app::commands::ChatListSnapshotResult chat_list;
  tessarin_app::commands::ContactsSnapshotResult contacts;
  tessarin_app::commands::GroupsSnapshotResult groups;
  tessarin_app::commands::ChannelsSnapshotResult channels;
  // How many snapshots of each kind were asked for.
  std::atomic<int> contacts_asked{0};
  std::atomic<int> groups_asked{0};
  std::atomic<int> channels_asked{0};
  // The commands received, in order, as "Name argument".
  std::mutex commands_mutex;
  std::vector<std::string> commands;
  std::vector<std::string> commands_seen() {
    std::lock_guard lock(commands_mutex);
    return commands;
  }
  void record(std::string command) {
    std::lock_guard lock(commands_mutex);
    commands.push_back(std::move(command));
  }

  std::vector<tessarin_core::models::LiveLocationSessionRef> live_sessions;
  // A place lookup whose latitude is negative waits for this before it answers.
  rt::Notify release_held_place;
  // Place lookups answered so far; counted as the reply is set.
  std::atomic<int> places_answered{0};
};

class CommandStandIn : public rt::Actor<CommandStandIn> {
 public:
  explicit CommandStandIn(std::shared_ptr<StandInAnswers> answers) : answers_(std::move(answers)) {}

  tessarin_app::commands::ChatListSnapshotResult handle(stand_in_messages::RequestChatListSnapshot,
                                                        Context&) {
    return answers_->chat_list;
  }
  tessarin_app::commands::ContactsSnapshotResult handle(stand_in_messages::RequestContacts,
                                                        Context&) {
    ++answers_->contacts_asked;
    return answers_->contacts;
  }
  tessarin_app::commands::GroupsSnapshotResult handle(stand_in_messages::RequestGroups, Context&) {
    ++answers_->groups_asked;
    return answers_->groups;
  }
  tessarin_app::commands::ChannelsSnapshotResult handle(stand_in_messages::RequestChannels,
                                                        Context&) {
    ++answers_->channels_asked;
    return answers_->channels;
  }
  void handle(stand_in_messages::SetNotificationSettingRequested m, Context&) {
    answers_->record("SetNotificationSettingRequested " + m.chat_id.str() + " " +
                     std::to_string(static_cast<int>(m.setting)));
  }
  void handle(stand_in_messages::TogglePinnedRequested m, Context&) {
    answers_->record("TogglePinnedRequested " + m.chat_id.str());
  }
  void handle(stand_in_messages::MarkChatRead m, Context&) {
    answers_->record("MarkChatRead " + m.chat_id.str());
  }
  void handle(stand_in_messages::MarkAllChatsRead, Context&) {
    answers_->record("MarkAllChatsRead");
  }
  void handle(stand_in_messages::MarkChannelRead m, Context&) {
    answers_->record("MarkChannelRead " + m.channel_id);
  }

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
