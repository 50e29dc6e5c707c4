// The upload of one attachment: size limit, read, metadata, slot, encryption and PUT.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_proto/ops/upload.hpp"
#include "xmpp/xep/0363_http_file_upload.hpp"

namespace tessarin_proto::ops::upload {
namespace {

// AES-GCM keeps the plaintext's length, so an appended tag is the whole difference between file
// size and upload size.
constexpr std::uint64_t kTagBytes = 16;
constexpr std::chrono::seconds kPutTimeout{300};
constexpr std::string_view kOctetStream = "application/octet-stream";

// Holds copies of the parsed slot's fields with header names as text, so the PUT needs nothing
// from the XMPP answer.
struct UploadSlot {
  std::string put_url;
  engine::upload::SlotHeaderList headers;
  std::string get_url;
};

base::Error attachment_read_error(const std::string& path, std::string_view why) {
  return base::Error("read attachment " + path + ": " + std::string(why));
}

// Uses the error_code overload, so a missing file comes back as an error result and not as an
// exception.
base::Result<std::uint64_t> attachment_file_size(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return attachment_read_error(path, error.message());
  return static_cast<std::uint64_t>(size);
}

// Loads the whole file into memory and blocks meanwhile, so it belongs on the blocking pool, after
// the size limit has been checked.
base::Result<std::vector<std::uint8_t>> read_attachment(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return attachment_read_error(path, std::strerror(errno));
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (in.bad()) return attachment_read_error(path, std::strerror(errno));
  return bytes;
}

// A path ending in a separator has no file name and gives "file". Names on disk may hold arbitrary
// bytes, hence the conversion before the name goes into XML and error texts.
std::string attachment_file_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) return "file";
  return base::to_valid_utf8(name);
}

// A slot header value reaches the PUT without any CR or LF, so that it can add no header line.
std::string without_line_breaks(std::string value) {
  // The breaks are dropped and the rest is kept: "a\r\nb" becomes "ab".
  std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
  return value;
}

// The reference parameters must outlive the suspension; the caller keeps them in its own frame and
// awaits the call at once.
rt::Task<base::Result<UploadSlot>> request_upload_slot(transport::IqRequester& requester,
                                                       const std::string& service,
                                                       const std::string& file_name,
                                                       std::uint64_t upload_size,
                                                       const std::string& declared_type) {
  std::string id = tessarin_core::time::unique_id("upload-slot");
  // Must be built before the round trip, which moves the id away; the request and the wait for its
  // answer have to use the same id.
  auto request =
      engine::upload::build_slot_request(service, id, file_name, upload_size, declared_type);
  if (!request) co_return std::move(request.error());
  auto answer = co_await requester.iq_round_trip(std::move(id), std::move(*request));
  if (!answer) co_return std::move(answer.error());
  // A round trip can succeed and still bring no element, so this is checked before the answer is
  // dereferenced for parsing.
  if (!*answer) co_return base::fail("upload slot request returned no result");
  auto slot = xmpp::xep::http_upload::Slot::parse(**answer);
  if (!slot) co_return base::fail("malformed upload slot: " + slot.error().to_string());
  UploadSlot out{.put_url = std::move(slot->put_url), .get_url = std::move(slot->get_url)};
  for (auto& header : slot->headers) {
    out.headers.emplace_back(std::string(xmpp::xep::http_upload::header_name(header.name)),
                             std::move(header.value));
  }
  co_return out;
}

// Takes the body by value and hands it on by move, so a large file is not copied here. The slot
// headers stay a reference into the caller's slot, which has to live until the PUT ends.
rt::Task<base::Result<void>> http_put_bytes(std::string url, std::string content_type,
                                            const engine::upload::SlotHeaderList& slot_headers,
                                            std::vector<std::uint8_t> body) {
  auto client = tessarin_data::http::Client::build({.timeout = kPutTimeout});
  if (!client) co_return std::move(client.error());
  tessarin_data::http::Headers headers{{"Content-Type", std::move(content_type)}};
  for (const auto& [name, value] : slot_headers) {
    headers.emplace_back(name, without_line_breaks(value));
  }
  co_return co_await client->put(std::move(url), std::move(headers), std::move(body));
}

}  // namespace

// Runs from cheap to costly: a file that cannot be measured fails before any network request, and
// one over the limit before it is read. The slot comes before encryption because the plan takes
// the slot's URLs. File access, metadata and encryption run on the blocking pool, so the
// coroutine's thread is not held up.
rt::Task<base::Result<UploadedShare>> upload_attachment_flow(transport::IqRequester& requester,
                                                             std::string own_jid, std::string path,
                                                             UploadEncryption encryption) {
  auto size_job = [path] { return attachment_file_size(path); };
  auto file_size = co_await rt::spawn_blocking(std::move(size_job));
  if (!file_size) co_return std::move(file_size.error());

  std::string file_name = attachment_file_name(path);
  std::string content_type = engine::upload::guess_content_type(file_name);

  auto service = co_await discover_upload_service_info(requester, std::move(own_jid));
  if (!service) co_return std::move(service.error());

  // The limit check and the slot request both use the size that travels, not the size on disk: a
  // 1000-byte file counts as 1016 when Tagged, and as 1000 when Untagged or Plain.
  const std::uint64_t upload_size =
      *file_size + (encryption == UploadEncryption::Tagged ? kTagBytes : 0);
  const std::uint64_t limit = co_await upload_size_limit(requester, service->jid);
  if (upload_size > limit) {
    // The shift by 20 divides by 1048576 and rounds down, so 157286400 bytes are shown as 150 MB.
    co_return base::fail(fmt::format("{} is {} MB, over this server's {} MB limit", file_name,
                                     upload_size >> 20, limit >> 20));
  }

  auto read_job = [path] { return read_attachment(path); };
  auto bytes = co_await rt::spawn_blocking(std::move(read_job));
  if (!bytes) co_return std::move(bytes.error());

  // Capturing by reference works because this frame stays suspended until the job is done. It has
  // to run before the bytes are moved into the encryption job or the body, since the hash and
  // thumbnail describe the plaintext.
  auto metadata_job = [&bytes, &content_type] { return media_metadata(*bytes, content_type); };
  MediaMetadata metadata = co_await rt::spawn_blocking(std::move(metadata_job));

  const bool encrypted = encryption != UploadEncryption::Plain;
  // The slot request and the PUT declare this same type. An encrypted upload is declared as an
  // octet stream, while the guessed type is kept for the share.
  std::string declared_type = encrypted ? std::string(kOctetStream) : content_type;
  auto slot =
      co_await request_upload_slot(requester, service->jid, file_name, upload_size, declared_type);
  if (!slot) co_return std::move(slot.error());

  // The content type may be moved only here, after the metadata job and the declared type have
  // used it.
  UploadedShare share{.metadata = std::move(metadata),
                      .size = *file_size,
                      .file_name = file_name,
                      .content_type = std::move(content_type)};
  std::vector<std::uint8_t> body;
  if (encrypted) {
    // Takes the plaintext by move but copies the slot and the declared type, as the PUT below
    // still needs both. The lambda is mutable so that it can move its captures onward.
    auto plan_job = [plaintext = std::move(*bytes), file_name, declared_type, slot = *slot,
                     no_tag = encryption == UploadEncryption::Untagged]() mutable {
      return engine::upload::plan_encrypted_upload(
          std::move(plaintext), std::move(file_name), std::move(declared_type),
          std::move(slot.put_url), std::move(slot.headers), std::move(slot.get_url), no_tag);
    };
    auto plan = co_await rt::spawn_blocking(std::move(plan_job));
    if (!plan) co_return std::move(plan.error());
    body = std::move(plan->ciphertext);
    share.url = std::move(plan->aesgcm_url);
    share.key = std::move(plan->key);
    share.iv = std::move(plan->iv);
    share.get_url = std::move(plan->get_url);
  } else {
    body = std::move(*bytes);
    // Key, IV and get_url stay unset on this path, which tells callers that the file was not
    // encrypted.
    share.url = slot->get_url;
  }
  // The share is returned only once the PUT has succeeded; on failure its URL and key are dropped
  // with it, so no caller can advertise a file that was not stored.
  auto put = co_await http_put_bytes(slot->put_url, std::move(declared_type), slot->headers,
                                     std::move(body));
  if (!put) co_return std::move(put.error());
  co_return share;
}

}  // namespace tessarin_proto::ops::upload
