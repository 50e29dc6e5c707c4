/*
 * Finds the attachment a received message announces by trying three sources in a fixed order: a
 * file-sharing element, an out-of-band element, then a body that is one lone URL. Each source must
 * yield a URL that passes is_fetchable_url before place turns it into a ParsedMedia, so a URL of
 * another scheme never gets through. A source that cannot be used gives nothing and the next one
 * is tried. No state is shared; the body text is handed down to the element sources only so that
 * place can tell whether it repeats the URL.
 */
#include "tessarin_proto/engine/inbound/message_media.hpp"

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "tessarin_proto/engine/upload.hpp"
#include "xmpp/xep/0066_out_of_band_data.hpp"
#include "xmpp/xep/0447_stateless_file_sharing.hpp"
#include "xmpp/xep/0454_omemo_media_sharing.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {

using xmpp::Element;

constexpr std::string_view kAesgcmScheme = "aesgcm://";

// Matches by name whatever the child's namespace; null when there is no such child.
const Element* named(const Element& parent, std::string_view name) {
  return parent.children_named(name).first();
}

// Takes null so that lookups can be chained: a missing element and a missing attribute both come
// out as nothing.
std::optional<std::string> named_attr(const Element* e, std::string_view name) {
  if (!e) return std::nullopt;
  if (auto value = e->attr(name)) return std::string(*value);
  return std::nullopt;
}

std::string named_text(const Element* parent, std::string_view name) {
  const Element* child = parent ? named(*parent, name) : nullptr;
  return child ? child->text() : std::string();
}

// The URL of an encrypted source as an aesgcm:// URL, or nothing when it cannot be used.
std::optional<std::string> encrypted_url(const Element& encrypted) {
  // A substring match, so "urn:xmpp:ciphers:aes-256-gcm-nopadding:0" passes and the aes-128 name
  // does not. A missing attribute reads as "" and is refused with the same warning.
  const auto cipher = encrypted.attr("cipher").value_or("");
  if (cipher.find("aes-256-gcm") == std::string_view::npos) {
    base::log::warn(kLogTarget, "unsupported esfs cipher '{}', ignoring encrypted source", cipher);
    return std::nullopt;
  }
  const Element* sources = named(encrypted, "sources");
  auto url = named_attr(sources ? named(*sources, "url-data") : nullptr, "target");
  const Element* key_element = named(encrypted, "key");
  const Element* iv_element = named(encrypted, "iv");
  if (!url || !key_element || !iv_element) return std::nullopt;
  const std::string key_text = key_element->text();
  const std::string iv_text = iv_element->text();
  auto key = base::base64::decode(base::trim_white_space(key_text));
  auto iv = base::base64::decode(base::trim_white_space(iv_text));
  if (!key || !iv) return std::nullopt;
  auto aesgcm = xmpp::xep::omemo_media::build_aesgcm_url(*url, *iv, *key);
  if (!aesgcm) return std::nullopt;
  return std::move(*aesgcm);
}

ParsedMedia place(std::string url, std::string file_name, std::string media_type,
                  std::string thumbnail, std::string_view text) {
  // Members are initialised in order, so the kind is worked out from file_name and media_type
  // before both are moved from. The comparison with url likewise has to come before url is moved
  // below.
  ParsedMedia media{.type = upload::classify_media(file_name, media_type),
                    .file_name = std::move(file_name),
                    .media_type = std::move(media_type),
                    .thumbnail = std::move(thumbnail),
                    .body_is_url = base::trim_white_space(text) == url};
  if (url.size() > kAesgcmScheme.size() && url.starts_with(kAesgcmScheme)) {
    media.image_source = std::move(url);
  } else {
    media.media_path = std::move(url);
  }
  return media;
}

std::optional<ParsedMedia> from_file_sharing(xmpp::ElementRange payloads, std::string_view text) {
  const Element* sharing = nullptr;
  for (const auto& payload : payloads) {
    if (payload.is("file-sharing", xmpp::xep::sfs::kNs)) {
      sharing = &payload;
      break;
    }
  }
  if (!sharing) return std::nullopt;
  const Element* sources = named(*sharing, "sources");
  if (!sources) return std::nullopt;
  std::optional<std::string> url;
  // An encrypted source decides alone: when it cannot be used, a plain url-data beside it is not
  // tried, and extract_media goes on to the out-of-band elements.
  if (const Element* encrypted = named(*sources, "encrypted")) {
    url = encrypted_url(*encrypted);
  } else {
    url = named_attr(named(*sources, "url-data"), "target");
  }
  if (!url || !is_fetchable_url(*url)) return std::nullopt;

  const Element* file = named(*sharing, "file");
  std::string name = named_text(file, "name");
  if (name.empty()) name = upload::file_name_from_url(*url);
  std::string thumbnail =
      named_attr(file ? named(*file, "thumbnail") : nullptr, "uri").value_or("");
  // A refused thumbnail URL costs only the thumbnail, not the file.
  if (!is_fetchable_url(thumbnail)) thumbnail.clear();
  return place(std::move(*url), std::move(name), named_text(file, "media-type"),
               std::move(thumbnail), text);
}

std::optional<ParsedMedia> from_out_of_band(xmpp::ElementRange payloads, std::string_view text) {
  for (const auto& payload : payloads) {
    auto oob = xmpp::xep::oob::Oob::parse(payload);
    if (!oob || !is_fetchable_url(oob->url)) continue;
    // Taken in its own statement because the URL is moved in the call below, and the order in
    // which arguments are evaluated is not fixed.
    auto name = upload::file_name_from_url(oob->url);
    return place(std::move(oob->url), std::move(name), "", "", text);
  }
  return std::nullopt;
}

std::optional<ParsedMedia> from_bare_url(std::string_view text) {
  const auto url = base::trim_white_space(text);
  if (url.size() < 7 || !is_fetchable_url(url)) return std::nullopt;
  // Steps by decoded character, not by byte, so that white space of several bytes is found too: a
  // non-breaking space (C2 A0) inside the link makes the body ordinary text.
  for (std::string_view rest = url; !rest.empty();) {
    auto s = base::decode_scalar(rest);
    if (base::is_white_space(s.value)) return std::nullopt;
    rest.remove_prefix(s.length);
  }
  auto name = upload::file_name_from_url(url);
  // A link to a page or to a file of an unknown kind stays text; an encrypted file is always
  // an attachment. For a recognised name classify_media gives the recognised kind.
  if (!url.starts_with(kAesgcmScheme) && !upload::classify_recognized(name)) return std::nullopt;
  return place(std::string(url), std::move(name), "", "", text);
}

}  // namespace

bool is_fetchable_url(std::string_view url) {
  static constexpr std::array<std::string_view, 3> kSchemes{"http://", "https://", kAesgcmScheme};
  return std::ranges::any_of(
      kSchemes, [&](std::string_view s) { return url.size() > s.size() && url.starts_with(s); });
}

std::optional<ParsedMedia> extract_media(xmpp::ElementRange payloads, std::string_view text) {
  if (auto media = from_file_sharing(payloads, text)) return media;
  if (auto media = from_out_of_band(payloads, text)) return media;
  return from_bare_url(text);
}

}  // namespace tessarin_proto::engine::inbound::message
