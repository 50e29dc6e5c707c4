/*
 * Reads and writes link previews as RDF descriptions with Open Graph children, and turns a fetched
 * preview into the same record. Reading and writing share the text limit and the test for inline
 * images, so a remote image address is dropped in both directions.
 */
#include "tessarin_proto/link_metadata.hpp"

#include <string>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"

namespace tessarin_proto::link_metadata {

namespace {

constexpr std::size_t kTextChars = 200;

bool is_thumbnail(std::string_view value) {
  // Looks only at the prefix and the marker; the data after them is not decoded.
  return value.size() > 10 && value.starts_with("data:image/") &&
         value.find(";base64,") != std::string_view::npos;
}

// Fills `slot` from the child's trimmed text unless it is already filled or the text is empty.
void take_text(std::string& slot, const xmpp::Element& child) {
  // A blank first title leaves the slot empty, so the next one can fill it: " ", "B", "C" gives
  // "B".
  if (!slot.empty()) return;
  slot = std::string(base::prefix_scalars(base::trim_white_space(child.text()), kTextChars));
}

}  // namespace

std::optional<tessarin_core::models::LinkMetadata> parse(xmpp::ElementRange payloads) {
  // The attribute is looked up by its namespaced name, so a plain about without the RDF prefix is
  // not found.
  const std::string about_attr = "{" + std::string(kRdfNs) + "}about";
  for (const auto& description : payloads) {
    if (!description.is("Description", kRdfNs)) continue;
    auto about_value = description.attr(about_attr);
    if (!about_value) continue;
    const auto about = base::trim_white_space(*about_value);
    if (!tessarin_core::format::is_external_link_url(about)) continue;
    tessarin_core::models::LinkMetadata meta{.about = std::string(about)};
    for (const auto& child : description.children()) {
      if (child.ns() != kOpenGraphNs) continue;
      if (child.name() == "title") {
        take_text(meta.title, child);
      } else if (child.name() == "description") {
        take_text(meta.description, child);
      } else if (child.name() == "image" && !meta.image) {
        // The trimmed view points into this string, which must stay alive until the image is
        // copied.
        const std::string text = child.text();
        const auto image = base::trim_white_space(text);
        if (is_thumbnail(image)) meta.image = std::string(image);
      }
    }
    // Decided after all children are read, since the title may come last; without one the search
    // moves on to the next description.
    if (!meta.title.empty()) return meta;
  }
  return std::nullopt;
}

std::optional<xmpp::Element> serialize(const tessarin_core::models::LinkMetadata& meta) {
  const auto about = base::trim_white_space(meta.about);
  // Blankness is judged on trimmed text, but the title is written below with its outer spaces;
  // parse trims them.
  if (about.empty() || base::trim_white_space(meta.title).empty()) return std::nullopt;
  xmpp::Element description("Description", std::string(kRdfNs));
  description.set_attr("{" + std::string(kRdfNs) + "}about", std::string(about));
  auto child = [&](std::string_view name, std::string_view text) {
    description.append(
        xmpp::Element(std::string(name), std::string(kOpenGraphNs)).append_text(text));
  };
  child("title", base::prefix_scalars(meta.title, kTextChars));
  if (!base::trim_white_space(meta.description).empty()) {
    child("description", base::prefix_scalars(meta.description, kTextChars));
  }
  if (meta.image && is_thumbnail(*meta.image)) child("image", *meta.image);
  return description;
}

tessarin_core::models::LinkMetadata from_fetched(FetchedLinkMetadata fetched) {
  tessarin_core::models::LinkMetadata out{.about = std::move(fetched.url),
                                          .title = std::move(fetched.title),
                                          .description = fetched.description.value_or("")};
  // The prefix is one that is_thumbnail accepts, so serialize will carry the image.
  if (fetched.thumbnail)
    out.image = "data:image/jpeg;base64," + base::base64::encode(*fetched.thumbnail);
  return out;
}

}  // namespace tessarin_proto::link_metadata
