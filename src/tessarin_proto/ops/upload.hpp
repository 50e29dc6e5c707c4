#pragma once

// Sending files over HTTP File Upload (XEP-0363): how an attachment travels.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tessarin_proto::ops::upload {

// The entity of the account's server that offers HTTP File Upload.
struct UploadService {
  // As it was asked: the domain, or a disco item's JID in its text form.
  std::string jid;
  // The limit in bytes its upload form announces; none when it announces none.
  std::optional<std::uint64_t> max_file_size;

  bool operator==(const UploadService&) const = default;
};

enum class AttachmentTransport : std::uint8_t { Upload = 0, Jingle = 1 };

// How an outgoing file travels. HTTP upload whenever the service can take the file (no limit, or
// a limit of at least `file_size`); peer-to-peer transfer only for a one-to-one message without
// caption, when asked for or as the fallback. Fails with "peer-to-peer transfer does not support
// groups or captions", "no compatible online Jingle resource" or "no compatible attachment
// transport is available".
base::Result<AttachmentTransport> select_attachment_transport(
    const std::optional<UploadService>& service, std::uint64_t file_size, bool jingle_resource,
    bool peer_to_peer_requested, bool is_group, bool has_caption);

}  // namespace tessarin_proto::ops::upload
