#pragma once

// The send of one media message: upload the file, build the message that points to it, encrypt
// it the way its chat is encrypted, mark the row on its way and queue it as a tracked stanza.
// Part of tessarin_proto::ops::upload, built into tessarin_proto_upload.
//
//   auto share = co_await send_media_message(ctx, requester, command);
//   SendOutcome outcome = media_send_outcome(share);

#include <string_view>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "tessarin_proto/ops/upload.hpp"
#include "tessarin_proto/transport.hpp"

namespace tessarin_proto::ops::upload {

// The row was put back in the queue (or finished) while the file uploaded; nothing was queued.
inline constexpr std::string_view kMediaSendRequeued = "send was requeued before reaching the wire";

// Sends the claimed media command (its row 'Processing'). A plaintext chat gets a plain file
// and the plaintext file-sharing payloads; a legacy OMEMO chat a tagged file whose aesgcm URL
// travels in the encrypted body; an OMEMO 2 chat an untagged file described by the encrypted
// file-sharing element, sealed with the caption through the context's OMEMO side. A one-to-one
// message asks for a receipt; a group message with a body publishes MucBodySent once queued.
// On success the row is 'Pending' with the stream id and the upload's result comes back for the
// echo. The first failure ends the send; a file already uploaded stays on the server. A sealed
// message that still shows the file's key (the aesgcm URL in a body, a file-sharing element)
// is not sent: "media message would carry its file key in the clear".
rt::Task<base::Result<UploadedShare>> send_media_message(const send::SendContext& ctx,
                                                         transport::IqRequester& requester,
                                                         send::SendMessageCommand command);

// What a media send's result means for the message: Sent; Deferred when the row was requeued
// meanwhile or the owner task was gone (the row is then left for the next connection); Failed
// for everything else, the upload's failures included, so that nothing attached to it (a
// caption) goes out after it.
send::SendOutcome media_send_outcome(const base::Result<UploadedShare>& sent);

}  // namespace tessarin_proto::ops::upload
