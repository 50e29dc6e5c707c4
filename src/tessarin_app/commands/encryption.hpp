#pragma once

// The encryption commands (commands/encryption.cpp): a chat's encryption mode through the
// session, and the maintenance of the OMEMO sessions with a contact. Each answers a record of
// its reply type, failures included; a successful change is announced on the bus.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/encryption.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::commands {

namespace handlers_chat {

// The reply of a trust or session command: on success OmemoTrustChanged is published for the
// chat and the note is kept; a failure carries the error's text.
tessarin_core::models::OmemoTrustUpdatePayload trust_update_payload(
    const rt::Addr<tessarin_proto::events::EventBus>& bus, tessarin_core::models::ChatId chat_id,
    base::Result<std::string> outcome);

// Whether the device owner `contact` belongs to the chat whose page shows it: the chat's
// contact (or the user in the note-to-self chat), or a member of the group.
rt::Task<base::Result<void>> validate_omemo_review_contact(tessarin_data::db::Pool pool,
                                                           std::string account, std::string chat,
                                                           std::string contact);

}  // namespace handlers_chat

class Encryption {
 public:
  rt::Task<tessarin_core::models::EncryptionInfo> handle(messages::RequestChatEncryptionInfo m,
                                                         CommandContext& ctx);
  rt::Task<tessarin_core::models::EncryptionInfo> handle(messages::SetChatEncryptionModeRequested m,
                                                         CommandContext& ctx);
  rt::Task<tessarin_core::models::EncryptionInfo> handle(messages::AutoDetectEncryptionRequested m,
                                                         CommandContext& ctx);
  rt::Task<tessarin_core::models::OmemoTrustUpdatePayload> handle(
      messages::RefreshOmemoDevicesRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::models::OmemoTrustUpdatePayload> handle(
      messages::ResetOmemo2SessionsRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::models::OmemoTrustUpdatePayload> handle(
      messages::RetryOmemoFingerprintRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::models::OmemoDevicesPayload> handle(messages::RequestOmemoDevices m,
                                                              CommandContext& ctx);
  rt::Task<tessarin_core::models::OmemoTrustUpdatePayload> handle(
      messages::SetOmemoTrustOverrideRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::models::OmemoTrustUpdatePayload> handle(
      messages::SetOmemoDeviceTrustRequested m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
