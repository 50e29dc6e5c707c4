// Which way an outgoing file travels.

#include "tessarin_proto/ops/upload.hpp"

namespace tessarin_proto::ops::upload {

base::Result<AttachmentTransport> select_attachment_transport(
    const std::optional<UploadService>& service, std::uint64_t file_size, bool jingle_resource,
    bool peer_to_peer_requested, bool is_group, bool has_caption) {
  // A service that states no limit takes a file of any size. A stated limit is inclusive, so 100
  // bytes pass a limit of 100 and 101 do not.
  const bool upload_usable =
      service && (!service->max_file_size || file_size <= *service->max_file_size);
  // Decided before Jingle is considered, so a group file too large to upload fails even when
  // jingle_resource is true.
  if (is_group || has_caption) {
    if (peer_to_peer_requested) {
      return base::fail("peer-to-peer transfer does not support groups or captions");
    }
    if (upload_usable) return AttachmentTransport::Upload;
    return base::fail("no compatible attachment transport is available");
  }
  if (peer_to_peer_requested) {
    if (jingle_resource) return AttachmentTransport::Jingle;
    return base::fail("no compatible online Jingle resource");
  }
  // With no explicit request, Jingle is only the fallback for an unusable upload.
  if (upload_usable) return AttachmentTransport::Upload;
  if (jingle_resource) return AttachmentTransport::Jingle;
  return base::fail("no compatible attachment transport is available");
}

}  // namespace tessarin_proto::ops::upload
