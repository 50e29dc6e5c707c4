/*
 * Decodes the two avatar payloads: the bytes held as Base64 text in a data element, and the info
 * children of a metadata element.
 */
#include "xmpp/xep/0084_user_avatar.hpp"

#include <algorithm>

#include "base/base64.hpp"

namespace xmpp::xep::avatar {

base::Result<std::vector<std::uint8_t>> parse_data(const Element& data) {
  if (!data.is("data", kDataNs)) return base::fail("not an avatar data element");
  std::string text = data.text();
  // Base64 text in XML may be wrapped or indented, so white space is removed before decoding, also
  // from the middle.
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  auto bytes = base::base64::decode(text);
  if (!bytes) return base::fail("avatar data is not Base64");
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

base::Result<Metadata> Metadata::parse(const Element& metadata) {
  if (!metadata.is("metadata", kMetadataNs)) return base::fail("not an avatar metadata element");
  Metadata out;
  for (const auto& e : metadata.children("info", kMetadataNs)) {
    auto bytes = e.attr_as<std::uint32_t>("bytes");
    auto id = e.attr("id");
    auto type = e.attr("type");
    // One info without these three fails the whole metadata, while a missing width, height or url
    // does not; no info at all gives an empty list.
    if (!bytes || !id || !type) return base::fail("avatar info lacks bytes, id or type");
    Info info{.bytes = *bytes,
              .width = e.attr_as<std::uint16_t>("width"),
              .height = e.attr_as<std::uint16_t>("height"),
              .id = std::string(*id),
              .type = std::string(*type)};
    if (auto url = e.attr("url")) info.url = std::string(*url);
    out.infos.push_back(std::move(info));
  }
  return out;
}

}  // namespace xmpp::xep::avatar
