#pragma once

// A stand-in for the command layer's handlers that later work brings: it serves fixed records
// to the QML models through the recipients of a copy of the bridge's actor bundle, and records
// the commands it was sent.

#include <algorithm>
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
  // The stored items of every channel, in storage order, and the unread count of each page.
  std::vector<tessarin_app::commands::ChannelItemEntry> channel_items;
  std::int64_t channel_unread = 0;
  std::vector<tessarin_core::models::PendingTrustSync> pending_trust;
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
  // Newest first by time, then by storage order; a later page starts after the named item.
  tessarin_app::commands::ChannelItemsResult handle(stand_in_messages::RequestChannelItems query,
                                                    Context&) {
    const auto& items = answers_->channel_items;
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (items[a].published_ts != items[b].published_ts) {
        return items[a].published_ts > items[b].published_ts;
      }
      return a > b;
    });
    std::size_t start = 0;
    if (query.before_ts) {
      start = order.size();
      for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& item = items[order[i]];
        if (item.published_ts < *query.before_ts ||
            (query.before_item_id && item.item_id == *query.before_item_id)) {
          start = item.published_ts < *query.before_ts ? i : i + 1;
          break;
        }
      }
    }
    tessarin_app::commands::ChannelItemsResult page{.unread_count = answers_->channel_unread};
    for (std::size_t i = start;
         i < order.size() && static_cast<std::int64_t>(page.items.size()) < query.limit; ++i) {
      page.items.push_back(items[order[i]]);
    }
    return page;
  }
  tessarin_app::commands::ChannelItemResult handle(stand_in_messages::RequestChannelItem query,
                                                   Context&) {
    for (const auto& item : answers_->channel_items) {
      if (item.item_id == query.item_id) return {.item = item};
    }
    return {};
  }
  void handle(stand_in_messages::RefreshChannelRequested m, Context&) {
    answers_->record("RefreshChannelRequested " + m.channel_id);
  }
  tessarin_core::controller::SimpleResponse handle(stand_in_messages::UnfollowChannelRequested m,
                                                   Context&) {
    answers_->record("UnfollowChannelRequested " + m.channel_id);
    return {};
  }
  void handle(stand_in_messages::MarkChannelItemRead m, Context&) {
    answers_->record("MarkChannelItemRead " + m.item_id);
  }
  void handle(stand_in_messages::JoinMucRequested m, Context&) {
    answers_->record("JoinMucRequested " + m.room.str() + " " + m.nickname);
  }
  void handle(stand_in_messages::CreateGroupRequested m, Context&) {
    std::string members;
    for (const auto& member : m.members) members += " " + member;
    answers_->record("CreateGroupRequested " + m.name + " " + m.nickname + " " + m.service +
                     members);
  }
  void handle(stand_in_messages::InviteToGroupRequested m, Context&) {
    std::string invitees;
    for (const auto& invitee : m.invitees) invitees += " " + invitee;
    answers_->record("InviteToGroupRequested " + m.room.str() + invitees);
  }
  tessarin_core::models::MucRoomPreviewPayload handle(stand_in_messages::RequestMucPreview m,
                                                      Context&) {
    return {.chat_id = m.room.str(), .name = "Preview", .success = true};
  }
  tessarin_core::models::CreateGroupServicesPayload handle(
      stand_in_messages::RequestCreateGroupServices, Context&) {
    return {.services = {{.jid = "conference.example.org", .name = "Rooms", .label = "Rooms"}},
            .success = true};
  }
  tessarin_core::models::ChatInfoPayload handle(stand_in_messages::RequestChatInfo m, Context&) {
    answers_->record("RequestChatInfo " + m.chat_id.str());
    return tessarin_core::models::ChatInfoPayload::missing(m.chat_id, "not found");
  }
  tessarin_core::models::EncryptionInfo handle(stand_in_messages::RequestChatEncryptionInfo m,
                                               Context&) {
    answers_->record("RequestChatEncryptionInfo " + m.chat_id.str());
    return {.chat_id = m.chat_id, .mode = "omemo2", .state = "active", .success = true};
  }
  tessarin_core::models::EncryptionInfo handle(stand_in_messages::SetChatEncryptionModeRequested m,
                                               Context&) {
    answers_->record("SetChatEncryptionModeRequested " + m.mode);
    return {.chat_id = m.chat_id, .mode = m.mode, .success = true};
  }
  tessarin_core::models::OmemoDevicesPayload handle(stand_in_messages::RequestOmemoDevices m,
                                                    Context&) {
    answers_->record("RequestOmemoDevices " + m.chat_id.str());
    return {.success = true, .chat_id = m.chat_id, .pending_trust_sync = answers_->pending_trust};
  }
  tessarin_core::models::OmemoTrustUpdatePayload handle(
      stand_in_messages::SetOmemoTrustOverrideRequested m, Context&) {
    answers_->record("SetOmemoTrustOverrideRequested " +
                     std::string(m.mode ? std::to_string(static_cast<int>(*m.mode)) : "none"));
    return {.success = true, .chat_id = m.chat_id};
  }
  tessarin_core::models::OmemoTrustUpdatePayload handle(
      stand_in_messages::SetOmemoDeviceTrustRequested m, Context&) {
    answers_->record("SetOmemoDeviceTrustRequested " + m.device_id + " " +
                     std::to_string(static_cast<int>(m.trust)));
    return {.success = true, .chat_id = m.chat_id, .note = "saved"};
  }
  tessarin_core::models::OmemoTrustUpdatePayload handle(
      stand_in_messages::ResetOmemo2SessionsRequested m, Context&) {
    answers_->record("ResetOmemo2SessionsRequested " + m.jid.str());
    return {.success = true,
            .chat_id = *tessarin_core::models::ChatId::from_str(m.jid.str()),
            .note = "OMEMO 2 sessions reset"};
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
