// The stateless builders of an upload: the slot request, the media message skeleton, the
// plaintext file-sharing payloads and their encrypted form.

#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "tessarin_proto/engine/fallback.hpp"
#include "tessarin_proto/engine/upload.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0066_out_of_band_data.hpp"
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"
#include "xmpp/xep/0363_http_file_upload.hpp"
#include "xmpp/xep/0447_stateless_file_sharing.hpp"

namespace tessarin_proto::engine::upload {
namespace {

namespace sfs = xmpp::xep::sfs;

// Puts the child in the metadata namespace of its `file` parent, so the two match and the written
// child carries no xmlns of its own.
xmpp::Element text_child_of_file(std::string_view name, std::string text) {
  return xmpp::Element(std::string(name), std::string(sfs::kFileMetadataNs))
      .append_text(std::move(text));
}

// Wraps the link in its own `sources` element. The plain message hangs it directly under
// `file-sharing`, while the encrypted form nests it inside `encrypted`.
xmpp::Element url_data_sources(std::string_view url) {
  return xmpp::Element("sources", std::string(sfs::kNs))
      .append(xmpp::Element("url-data", std::string(sfs::kUrlDataNs))
                  .set_attr("target", std::string(url)));
}

// The encoder takes characters, so the bytes are viewed as such without a copy. The view must not
// outlive the span, which holds here because it ends with the call.
std::string base64_of(std::span<const std::uint8_t> bytes) {
  return base::base64::encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

base::Result<xmpp::Element> build_slot_request(std::string_view service_jid, std::string id,
                                               std::string file_name, std::uint64_t size,
                                               std::optional<std::string> content_type) {
  // Parsing comes first so that a bad address ends in an error and no stanza is built. The
  // parser's error is kept, with the rejected text put in front of it.
  auto service = xmpp::Jid::parse(service_jid);
  if (!service) {
    return std::move(service.error())
        .context("invalid upload service jid '" + std::string(service_jid) + "'");
  }
  // An absent content type stays absent in the request: no `content-type` attribute is written for
  // it. The size goes in unchecked, and 0 is accepted.
  xmpp::xep::http_upload::Request request{std::move(file_name), size, std::move(content_type)};
  return xmpp::make_iq(xmpp::IqType::Get, std::move(id))
      .set_attr("to", service->str())
      .append(request.to_element());
}

// Yields the addressed message without body or payloads, which attach_media_payloads can add
// afterwards. A chat address that does not parse gives nullopt, so callers must test the result.
std::optional<xmpp::Element> build_media_message_skeleton(
    std::string_view chat_jid, bool is_group, const tessarin_core::controller::LocalMessageId& id) {
  auto chat = xmpp::Jid::parse(chat_jid);
  if (!chat) return std::nullopt;
  // The stanza id and the origin-id are taken from the same local id, so either one leads back to
  // the same local message.
  return xmpp::make_message(is_group ? xmpp::MessageType::Groupchat : xmpp::MessageType::Chat)
      .set_attr("to", chat->str())
      .set_attr("id", id.str())
      .append(xmpp::xep::sid::OriginId{id.str()}.to_element());
}

// attach_media_payloads derives its offsets from this layout: caption, one newline, URL. A longer
// separator here would need a matching change to the `+ 1` there.
std::string media_body(std::string_view caption, std::string_view url) {
  if (caption.empty()) return std::string(url);
  return std::string(caption) + "\n" + std::string(url);
}

// Meant to run once per message: a second call would replace the body but append a second
// fallback, `x` and `file-sharing` element.
void attach_media_payloads(xmpp::Element& message, std::string_view url, std::string_view file_name,
                           std::string_view media_type, std::optional<std::uint64_t> size,
                           const std::optional<MediaMetadata>& metadata, std::string_view caption) {
  const std::string body = media_body(caption, url);
  // Offsets count code points, not bytes, and the end is exclusive. With the caption "héllo!" (6
  // code points, 7 bytes) the URL starts at 6 + 1 = 7, and a URL of 25 code points ends at 32.
  // Without a caption there is no newline either, so the range starts at 0.
  const std::uint32_t start =
      caption.empty() ? 0 : static_cast<std::uint32_t>(base::scalar_count(caption)) + 1;
  const auto end = start + static_cast<std::uint32_t>(base::scalar_count(url));

  // A body without language replaces the one there is; bodies in a language stay.
  auto& nodes = message.nodes();
  // Nodes that are not elements give null here and are kept.
  std::erase_if(nodes, [](const xmpp::Node& node) {
    const xmpp::Element* element = node.element();
    return element != nullptr && element->is("body", xmpp::ns::kClient) &&
           !element->attr("xml:lang");
  });
  // Must follow the erase above: this body has no xml:lang and would be removed by it.
  message.append(xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(body));
  message.append(fallback::build_fallback(sfs::kNs, {}, start, end).to_element());
  message.append(xmpp::Element("x", std::string(xmpp::xep::oob::kNs))
                     .append(xmpp::Element("url", std::string(xmpp::xep::oob::kNs))
                                 .append_text(std::string(url))));
  message.append(xmpp::Element("file-sharing", std::string(sfs::kNs))
                     .set_attr("disposition", "inline")
                     .append(build_file_metadata_element(file_name, media_type, size, metadata))
                     .append(url_data_sources(url)));
}

// Unknown values are left out instead of being written empty. Both the plain and the encrypted
// builder use this, so a change shows up in both forms.
xmpp::Element build_file_metadata_element(std::string_view file_name, std::string_view media_type,
                                          std::optional<std::uint64_t> size,
                                          const std::optional<MediaMetadata>& metadata) {
  xmpp::Element file("file", std::string(sfs::kFileMetadataNs));
  if (!media_type.empty()) file.append(text_child_of_file("media-type", std::string(media_type)));
  if (!file_name.empty()) file.append(text_child_of_file("name", std::string(file_name)));
  // Tests for presence, not for zero: a known size of 0 is written as "0".
  if (size) file.append(text_child_of_file("size", std::to_string(*size)));
  if (!metadata) return file;
  if (metadata->image_width) {
    file.append(text_child_of_file("width", std::to_string(*metadata->image_width)));
  }
  if (metadata->image_height) {
    file.append(text_child_of_file("height", std::to_string(*metadata->image_height)));
  }
  // The hash is copied as given, so the caller must already have it in the text form the element
  // needs. An empty string counts as no hash.
  if (metadata->sha256 && !metadata->sha256->empty()) {
    file.append(xmpp::Element("hash", std::string(sfs::kHashesNs))
                    .set_attr("algo", "sha-256")
                    .append_text(*metadata->sha256));
  }
  // The thumbnail dimensions depend on the URI: without one they are dropped, and with one each is
  // written on its own if known.
  if (metadata->thumbnail_uri && !metadata->thumbnail_uri->empty()) {
    xmpp::Element thumbnail("thumbnail", std::string(sfs::kThumbsNs));
    thumbnail.set_attr("uri", *metadata->thumbnail_uri);
    // The type is fixed, not read from the URI, so thumbnail URIs passed in must refer to PNG
    // data.
    thumbnail.set_attr("media-type", "image/png");
    if (metadata->thumb_width) thumbnail.set_attr("width", std::to_string(*metadata->thumb_width));
    if (metadata->thumb_height) {
      thumbnail.set_attr("height", std::to_string(*metadata->thumb_height));
    }
    file.append(std::move(thumbnail));
  }
  return file;
}

// The element carries the key itself, in plain base64, so whoever can read the element can decrypt
// the file at `url`.
xmpp::Element build_encrypted_sfs_element(std::string_view url, std::string_view file_name,
                                          std::string_view media_type,
                                          std::optional<std::uint64_t> size,
                                          const std::optional<MediaMetadata>& metadata,
                                          std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> iv) {
  // The cipher is fixed to AES-256-GCM, whose key is 32 bytes long, or 44 base64 characters. The
  // lengths of `key` and `iv` are not checked here.
  auto encrypted =
      xmpp::Element("encrypted", std::string(sfs::kEsfsNs))
          .set_attr("cipher", std::string(sfs::kAes256GcmNoPadding))
          .append(xmpp::Element("key", std::string(sfs::kEsfsNs)).append_text(base64_of(key)))
          .append(xmpp::Element("iv", std::string(sfs::kEsfsNs)).append_text(base64_of(iv)))
          .append(url_data_sources(url));
  // The outer `sources` holds just the `encrypted` element. The link sits one level deeper, next
  // to its key and iv, so it is not offered as a directly usable copy of the file.
  return xmpp::Element("file-sharing", std::string(sfs::kNs))
      .set_attr("disposition", "inline")
      .append(build_file_metadata_element(file_name, media_type, size, metadata))
      .append(xmpp::Element("sources", std::string(sfs::kNs)).append(std::move(encrypted)));
}

}  // namespace tessarin_proto::engine::upload
