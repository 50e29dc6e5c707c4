// The links of tessarin_proto::link_preview: the https links of a text, the check of received
// metadata against them, and the whole preview of a page.

#include "base/utf8.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/regex/regex.hpp"
#include "tessarin_proto/link_preview.hpp"

namespace tessarin_proto::link_preview {

namespace {

using tessarin_core::regex::Regex;

const Regex& url_re() {
  static const Regex p = Regex::constant(R"((?i)https://[^\s<>"']+)", "constant URL regex");
  return p;
}

}  // namespace

std::vector<Url> extract_https_urls(std::string_view text, std::size_t limit) {
  std::vector<Url> out;
  // Needed because the limit is tested only after a push, when the size is at least 1 and could no
  // longer equal 0.
  if (limit == 0) return out;
  // A text that is not valid UTF-8 has no links.
  if (!base::is_valid_utf8(text)) return out;
  Regex::Iterator matches(url_re(), text);
  while (const auto* match = matches.next()) {
    std::string_view candidate = text.substr(match->start(), match->end() - match->start());
    while (!candidate.empty() &&
           std::string_view("!),.:;?]}").find(candidate.back()) != std::string_view::npos) {
      candidate.remove_suffix(1);
    }
    auto url = Url::parse(candidate);
    if (!url || !validate_url(*url)) continue;
    if (std::ranges::find(out, *url) != out.end()) continue;
    out.push_back(std::move(*url));
    if (out.size() == limit) break;
  }
  return out;
}

std::string_view to_string(ReceivedLinkMetadataError error) {
  switch (error) {
    case ReceivedLinkMetadataError::InvalidUrl:
      return "invalid URL";
    case ReceivedLinkMetadataError::NotInBody:
      return "URL is not present in the message body";
    case ReceivedLinkMetadataError::NotPublic:
      return "URL is not a public destination";
  }
  return {};
}

std::expected<void, ReceivedLinkMetadataError> validate_received_link_metadata(
    const tessarin_core::models::XmppMessage& message) {
  if (message.is_outgoing || !message.link_metadata) return {};
  auto about = Url::parse(message.link_metadata->about);
  if (!about) return std::unexpected(ReceivedLinkMetadataError::InvalidUrl);
  if (auto valid = validate_url(*about); !valid) {
    return std::unexpected(valid.error().kind == LinkPreviewError::Kind::NotPublic
                               ? ReceivedLinkMetadataError::NotPublic
                               : ReceivedLinkMetadataError::InvalidUrl);
  }
  // No limit here, so a link late in a long body still counts.
  const auto links = extract_https_urls(message.text, std::numeric_limits<std::size_t>::max());
  if (std::ranges::find(links, *about) == links.end()) {
    return std::unexpected(ReceivedLinkMetadataError::NotInBody);
  }
  return {};
}

// The URL is taken by value so that it lives in the coroutine frame across the awaits. A page that
// fails to load or has no title ends the preview with an error, while a failure at any image step
// only leaves the thumbnail unset.
rt::Task<PreviewResult<FetchedLinkMetadata>> fetch_link_preview(Url url, FetchOptions options) {
  if (auto valid = validate_url(url); !valid) co_return std::unexpected(valid.error());
  FetchedLinkMetadata out{.url = url.str()};
  // Tasks are named before they are awaited (GCC 12 destroys a temporary awaited in place twice).
  auto page_fetch = fetch_bounded(url, kPageLimit, false, options);
  auto page = co_await std::move(page_fetch);
  if (!page) co_return std::unexpected(page.error());
  auto graph = parse_open_graph(page->body);
  if (!graph) {
    co_return std::unexpected(
        LinkPreviewError{LinkPreviewError::Kind::InvalidResponse, "no title"});
  }
  out.title = std::move(graph->title);
  out.description = std::move(graph->description);
  if (graph->image) {
    // An image reference may be relative, so it is resolved against the address the page finally
    // came from, not the one asked for. The page chooses this address, so it must pass
    // validate_url like the page's own.
    auto image_url = page->final_url.join(*graph->image);
    if (image_url && validate_url(*image_url)) {
      auto image_fetch = fetch_bounded(std::move(*image_url), kImageLimit, true, options);
      auto image = co_await std::move(image_fetch);
      if (image) {
        if (auto thumbnail = normalize_thumbnail(image->body))
          out.thumbnail = std::move(*thumbnail);
      }
    }
  }
  co_return out;
}

}  // namespace tessarin_proto::link_preview
