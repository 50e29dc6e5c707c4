#pragma once

// For the tests of the chat, group, channel and encryption commands: a stand-in session that
// handles the session messages they send, records each in a SessionScript (its name, then its
// JID or room), and answers what the test put in its ConversationAnswers; a chat state actor on
// the harness's worker; and the waits that prove a command's work has ended.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_session/actor/messages/account_services.hpp"
#include "tessarin_session/actor/messages/facade.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"
#include "tessarin_session/actor/messages/room_commands.hpp"
#include "tessarin_session/actor/messages/room_requests.hpp"

namespace tessarin_app::commands::test_support {

// What the stand-in answers.
struct ConversationAnswers {
  tessarin_core::models::CreateGroupServicesPayload services;
  std::optional<double> room_activity;
  std::map<std::string, tessarin_core::models::MucRoomInfo> room_infos;
  // The last-seen time the stand-in stores for a contact it is asked about.
  std::optional<std::int64_t> last_seen;
  tessarin_core::controller::SimpleResponse simple =
      tessarin_core::controller::SimpleResponse::ok();
  session_messages::CreateGroupResponse create_group;
  session_messages::InviteToGroupResponse invite;
  // The record of every encryption request; the chat is the request's.
  std::optional<tessarin_core::models::EncryptionInfo> encryption;
  base::Result<void> omemo = base::ok();
  tessarin_core::models::FollowChannelPayload follow;
  tessarin_core::models::ChannelBrowsePayload browse;
  tessarin_core::models::ChannelNodeAvatarPayload node_avatar;
  bool has_blog = false;
};

class ConversationStandIn : public rt::Actor<ConversationStandIn> {
 public:
  ConversationStandIn(std::shared_ptr<SessionScript> script,
                      std::shared_ptr<ConversationAnswers> answers)
      : script_(std::move(script)), answers_(std::move(answers)) {}

  // The session stores what the contact's server said and when it asked.
  rt::Task<void> handle(session_messages::FetchLastSeen m, Context&) {
    script_->note("FetchLastSeen " + m.jid.str());
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    const std::optional<std::int64_t> last_seen = answers_->last_seen;
    const std::int64_t now = tessarin_core::time::now_unix();
    auto storing = pool->run([&](SQLite::Database& db) -> base::Result<void> {
      SQLite::Statement statement(
          db,
          "INSERT OR REPLACE INTO contact_last_seen"
          " (account, jid, checked_at, last_seen_at) VALUES (?1, ?2, ?3, ?4)");
      statement.bind(1, account);
      statement.bind(2, m.jid.str());
      statement.bind(3, now);
      if (last_seen) statement.bind(4, *last_seen);
      statement.exec();
      return base::ok();
    });
    (void)co_await std::move(storing);
  }
  tessarin_core::models::CreateGroupServicesPayload handle(
      session_messages::ListCreateGroupServices, Context&) {
    script_->note("ListCreateGroupServices");
    return answers_->services;
  }
  std::optional<double> handle(session_messages::FetchRoomActivity m, Context&) {
    script_->note("FetchRoomActivity " + m.room.str());
    return answers_->room_activity;
  }
  std::map<std::string, tessarin_core::models::MucRoomInfo> handle(
      session_messages::ResolveMucRoomInfo m, Context&) {
    script_->note("ResolveMucRoomInfo " + (m.rooms.empty() ? std::string() : m.rooms.front()));
    return answers_->room_infos;
  }
  void handle(session_messages::RepublishBookmark m, Context&) {
    script_->note("RepublishBookmark " + m.room);
  }
  void handle(session_messages::SyncRoomOnOpen m, Context&) {
    script_->note("SyncRoomOnOpen " + m.room.str());
  }
  void handle(session_messages::AutoDetectEncryptionOnOpen m, Context&) {
    script_->note("AutoDetectEncryptionOnOpen " + m.chat.str());
  }

  tessarin_core::models::ChannelBrowsePayload handle(session_messages::BrowseChannelService m,
                                                     Context&) {
    script_->note("BrowseChannelService " + m.service);
    return answers_->browse;
  }
  tessarin_core::models::ChannelNodeAvatarPayload handle(session_messages::FetchChannelNodeAvatar m,
                                                         Context&) {
    script_->note("FetchChannelNodeAvatar " + m.address.to_uri());
    return answers_->node_avatar;
  }
  bool handle(session_messages::ContactHasBlog m, Context&) {
    script_->note("ContactHasBlog " + m.jid);
    return answers_->has_blog;
  }
  tessarin_core::models::FollowChannelPayload handle(session_messages::FollowChannel m, Context&) {
    script_->note("FollowChannel " + m.address.to_uri());
    return answers_->follow;
  }
  tessarin_core::controller::SimpleResponse handle(session_messages::UnfollowChannel m, Context&) {
    script_->note("UnfollowChannel " + m.address.to_uri());
    return answers_->simple;
  }
  void handle(session_messages::RefreshChannel m, Context&) {
    script_->note("RefreshChannel " + m.address.to_uri());
  }

  tessarin_core::controller::SimpleResponse handle(session_messages::JoinMuc m, Context&) {
    for (const auto& [room, nick] : m.rooms) script_->note("JoinMuc " + room + " " + nick);
    return answers_->simple;
  }
  session_messages::CreateGroupResponse handle(session_messages::CreateGroup m, Context&) {
    script_->note("CreateGroup " + m.name + " " + m.service + " " + m.nick);
    return answers_->create_group;
  }
  session_messages::InviteToGroupResponse handle(session_messages::InviteToGroup m, Context&) {
    script_->note("InviteToGroup " + m.room.str());
    return answers_->invite;
  }
  tessarin_core::controller::SimpleResponse handle(session_messages::RemoveBookmark m, Context&) {
    script_->note("RemoveBookmark " + m.room);
    return answers_->simple;
  }
  tessarin_core::controller::SimpleResponse handle(session_messages::LeaveMuc m, Context&) {
    script_->note("LeaveMuc " + m.room.str());
    return answers_->simple;
  }
  tessarin_core::controller::SimpleResponse handle(session_messages::DisconnectMuc m, Context&) {
    script_->note("DisconnectMuc " + m.room.str());
    return answers_->simple;
  }

  tessarin_core::models::EncryptionInfo handle(session_messages::GetChatEncryptionInfo m,
                                               Context&) {
    script_->note("GetChatEncryptionInfo " + m.chat.str());
    return encryption_for(m.chat);
  }
  tessarin_core::models::EncryptionInfo handle(session_messages::SetChatEncryptionMode m,
                                               Context&) {
    script_->note("SetChatEncryptionMode " + m.chat.str() + " " + m.mode);
    return encryption_for(m.chat);
  }
  tessarin_core::models::EncryptionInfo handle(session_messages::AutoDetectChatEncryption m,
                                               Context&) {
    script_->note("AutoDetectChatEncryption " + m.chat.str() +
                  (m.omemo2_enabled ? " omemo2" : " legacy"));
    return encryption_for(m.chat);
  }
  base::Result<void> handle(session_messages::RefreshOmemoDevices m, Context&) {
    script_->note("RefreshOmemoDevices " + m.jid);
    return answers_->omemo;
  }
  base::Result<void> handle(session_messages::ResetOmemo2Sessions m, Context&) {
    script_->note("ResetOmemo2Sessions " + m.jid.str());
    return answers_->omemo;
  }
  base::Result<void> handle(session_messages::RetryOmemoFingerprint m, Context&) {
    const bool omemo2 = m.namespace_ == tessarin_crypto::omemo::device::OmemoNamespace::Omemo2;
    script_->note("RetryOmemoFingerprint " + m.jid + (omemo2 ? " omemo2" : " legacy"));
    return answers_->omemo;
  }

  // Noted as the recipient, then per claim its subject, "2" or "L" for the namespace, "+" or "-"
  // for trust or distrust and the key's first byte after the type byte.
  tessarin_core::controller::SimpleResponse handle(session_messages::SendTrustMessage m, Context&) {
    std::string noted = "SendTrustMessage " + m.recipient;
    for (const auto& claim : m.claims) {
      const bool omemo2 = claim.ns == tessarin_crypto::omemo::device::OmemoNamespace::Omemo2;
      const int tag = claim.identity_key.size() > 1 ? claim.identity_key[1] : -1;
      noted += " " + claim.subject + (omemo2 ? ":2" : ":L") + (claim.distrust ? "-" : "+") +
               std::to_string(tag);
    }
    script_->note(std::move(noted));
    return script_->answer_of("SendTrustMessage");
  }

  // The account the stand-in's stored rows belong to.
  std::string account;

 private:
  // The scripted record, for the chat asked about.
  tessarin_core::models::EncryptionInfo encryption_for(const tessarin_core::models::ChatId& chat) {
    tessarin_core::models::EncryptionInfo info =
        answers_->encryption.value_or(tessarin_core::models::EncryptionInfo{.chat_id = chat});
    info.chat_id = chat;
    return info;
  }

  std::shared_ptr<SessionScript> script_;
  std::shared_ptr<ConversationAnswers> answers_;
};

// The harness with the stand-in session and a chat state actor of `account`, both optional.
class ConversationHarness : public CommandHarness {
 public:
  explicit ConversationHarness(std::string account) : account_(std::move(account)) {
    // As a session's connect sets it: the stored last account no longer replaces it.
    on_actor([&](CommandActor& a) {
      a.account = account_;
      a.account_from_session = true;
    });
  }

  // The stand-in answers what `answers` holds when it is asked.
  void with_stand_in() {
    auto actor = std::make_unique<ConversationStandIn>(script_ptr(), answers_);
    actor->account = account_;
    stand_in_ = rt::start(stand_in_loop_->executor(), std::move(actor));
    post(messages::SetXmppActor{XmppLink::of(*stand_in_)});
  }
  // Ends the stand-in's thread, which ends the stand-in: its mailbox is closed afterwards.
  void stop_stand_in() { stand_in_loop_.reset(); }
  void with_chat_state() {
    auto actor = std::make_unique<tessarin_app::chat::state::ChatStateActor>();
    actor->account = account_;
    chat_state_ = rt::start(chat_state_loop_->executor(), std::move(actor));
    post(messages::SetChatStateActor{*chat_state_});
  }
  void stop_chat_state() { chat_state_loop_.reset(); }
  const rt::Addr<tessarin_app::chat::state::ChatStateActor>& chat_state() const {
    return *chat_state_;
  }
  ConversationAnswers& answers() { return *answers_; }
  const std::string& account() const { return account_; }

  // Publishes a marker and waits until the recorder has it: every event published on the bus
  // before this call is recorded then.
  void settle_bus() {
    const std::string marker = "marker-" + std::to_string(++markers_);
    bus().do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::ContactAdded{.jid = marker}));
    ASSERT_TRUE(rt::test_support::eventually([&] {
      const auto added = events().of<tessarin_proto::events::ContactAdded>();
      return !added.empty() && added.back().jid == marker;
    }));
  }
  // The names of the events recorded, without the markers.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (auto& name : events().names()) {
      if (name != "ContactAdded") names.push_back(std::move(name));
    }
    return names;
  }

 private:
  std::shared_ptr<SessionScript> script_ptr() {
    return std::shared_ptr<SessionScript>(std::shared_ptr<void>(), &script());
  }

  std::string account_;
  std::unique_ptr<rt::Arbiter> stand_in_loop_ = std::make_unique<rt::Arbiter>("conv-stand-in");
  std::unique_ptr<rt::Arbiter> chat_state_loop_ = std::make_unique<rt::Arbiter>("conv-chat-state");
  std::shared_ptr<ConversationAnswers> answers_ = std::make_shared<ConversationAnswers>();
  std::optional<rt::Addr<ConversationStandIn>> stand_in_;
  std::optional<rt::Addr<tessarin_app::chat::state::ChatStateActor>> chat_state_;
  int markers_ = 0;
};

}  // namespace tessarin_app::commands::test_support
