#pragma once

// The session's media send: the upload and the media message through the send pipeline, then
// the bookkeeping around them. A failure counts an attempt on the row still on its way and
// puts it back for the stranded-send sweep, or gives up (the third failure, or the file gone)
// with one notice to the user. A success accounts the uploaded bytes, stores and publishes the
// local echo without touching the row's send state (delivery tracking owns it), resets the
// attempts, moves a sent voice recording into the media cache and deletes the contact card file
// that was generated for this send alone.
//
//   SendOutcome outcome = co_await send_media_command(send_ctx, std::move(command), own_nick);

#include <string>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "tessarin_proto/ops/upload.hpp"
#include "tessarin_session/actor/ops/send.hpp"

namespace tessarin_session::actor::handlers {

inline constexpr std::string_view kMediaSendLogTarget = "tessarin_session::actor::handlers";

// Uploads the command's file and sends its message (its row claimed, 'Processing'), then
// settles the send as settle_media_send does. Without the session's address no IQ can be made
// and the send fails as not connected. `sender_name` may be empty.
rt::Task<tessarin_proto::ops::send::SendOutcome> send_media_command(
    ops::send::ActorSendCtx& send_ctx, tessarin_core::controller::SendMessageCommand command,
    std::string sender_name);

// What follows the media send's result `sent`: Sent after a success; after a failure Deferred
// while the row is back in the queue (or was no longer on its way), Failed once given up.
rt::Task<tessarin_proto::ops::send::SendOutcome> settle_media_send(
    const ops::send::SendFlowCtx& ctx, tessarin_core::controller::SendMessageCommand command,
    std::string sender_name, base::Result<tessarin_proto::ops::upload::UploadedShare> sent);

}  // namespace tessarin_session::actor::handlers
