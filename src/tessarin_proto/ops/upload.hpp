#pragma once

// Sending files over HTTP File Upload (XEP-0363): how an attachment travels, where the
// account's upload service is, and the upload of one file (size limit, slot, encryption, PUT).
//
// The transport choice and the discovery are part of tessarin_proto; the upload itself and the
// media metadata (libcurl, QtGui) are in tessarin_proto_upload.
//
//   auto service = co_await discover_upload_service_info(requester, "me@example.org");
//   auto share = co_await upload_attachment_flow(requester, own_jid, path,
//                                                UploadEncryption::Tagged);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/engine/upload.hpp"
#include "tessarin_proto/transport.hpp"
#include "xmpp/xep/0030_disco.hpp"

namespace tessarin_proto::ops::upload {

inline constexpr std::string_view kUploadLogTarget = "tessarin_proto::ops::upload";

using engine::upload::MediaMetadata;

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

// An unsigned 64-bit decimal as "max-file-size" carries it: an optional "+", then digits only,
// no overflow.
std::optional<std::uint64_t> parse_max_file_size(std::string_view text);

// The service an entity's disco#info answer describes: none without the upload feature; the
// limit from the first field "max-file-size" of the first form whose FORM_TYPE is the upload
// namespace (0 when its value does not read, none without such a form or field).
std::optional<UploadService> upload_service_from_disco(std::string_view entity,
                                                       const xmpp::xep::disco::DiscoInfo& info);

// Asks one entity (disco#info); none for anything but an upload service, errors included.
rt::Task<std::optional<UploadService>> discover_entity_upload_service(
    transport::IqRequester& requester, std::string entity);

// The account's upload service: the domain itself, else the first of its disco items that is one.
// Every call asks the network. Fails with "own jid has no domain: <jid>", "invalid domain jid
// '<domain>': <why>", the items request's error, "no disco#items result from <domain>",
// "malformed disco#items: <why>" or "no XEP-0363 HTTP upload service found on <domain>".
rt::Task<base::Result<UploadService>> discover_upload_service_info(
    transport::IqRequester& requester, std::string own_jid);

// How an uploaded file is protected; chosen from the chat's encryption.
enum class UploadEncryption : std::uint8_t {
  // Plaintext chats: the file as it is.
  Plain = 0,
  // Legacy OMEMO chats: AES-256-GCM with the 16-byte tag appended.
  Tagged = 1,
  // OMEMO 2 chats: the GCM keystream alone, as long as the file.
  Untagged = 2,
};

// Where one uploaded file can be fetched, and what it is.
struct UploadedShare {
  MediaMetadata metadata;
  // The file's length on disk, before any encryption.
  std::uint64_t size = 0;
  // What a message advertises: the GET URL of a plain upload, the aesgcm:// URL of an encrypted
  // one.
  std::string url;
  std::string file_name;
  // Guessed from the name, also when the upload was declared an octet stream.
  std::string content_type;
  // Only for encrypted uploads: the 32-byte key, the 12-byte IV and the slot's GET URL.
  std::optional<std::vector<std::uint8_t>> key;
  std::optional<std::vector<std::uint8_t>> iv;
  std::optional<std::string> get_url;
};

// The limit an upload is checked against: the first readable "max-file-size" of the service's
// disco#info forms (any FORM_TYPE, one field per form), else 104857600 (100 MiB), also when the
// query fails.
rt::Task<std::uint64_t> upload_size_limit(transport::IqRequester& requester,
                                          std::string service_jid);

// Carries one local file to the account's upload service and says where it can be fetched. A
// file over the service's limit is refused before it is read ("<name> is N MB, over this
// server's M MB limit"). Sends no message, writes no row.
rt::Task<base::Result<UploadedShare>> upload_attachment_flow(transport::IqRequester& requester,
                                                             std::string own_jid, std::string path,
                                                             UploadEncryption encryption);

// What the file's bytes say about it (hash; for an "image/" type dimensions and a thumbnail of at
// most 32 x 32). Decodes only images within the thumbnail limits (8192 pixels a side, 16
// million pixels); a larger one keeps its hash and dimensions. Blocking: run it on the pool.
MediaMetadata media_metadata(std::span<const std::uint8_t> bytes, std::string_view content_type);

using engine::upload::media_body;

}  // namespace tessarin_proto::ops::upload
