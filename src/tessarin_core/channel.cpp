/*
 * Converts channel addresses to and from xmpp: URIs and collects the channel links in free text.
 * Both parsers split the raw text first, decode the percent escapes after, and let make choose
 * between Blog and Community. linked_channels cuts candidates out of the text and leaves it to
 * parse_link to accept or refuse each one.
 */
#include "tessarin_core/channel.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "tessarin_core/debug_text.hpp"
#include "tessarin_core/xmpp_uri.hpp"

namespace tessarin_core::channel {
namespace {

// Matched by exact case, so a link starting with XMPP: is not recognised.
constexpr std::string_view kScheme = "xmpp:";
constexpr std::string_view kNodeQuery = "?pubsub;node=";

// The service and node of an address, as its URI names them.
std::pair<std::string_view, std::string_view> service_and_node(const ChannelAddress& address) {
  if (const auto* blog = std::get_if<ChannelAddress::Blog>(&address.value)) {
    return {blog->jid, kMicroblogNode};
  }
  const auto& community = std::get<ChannelAddress::Community>(address.value);
  return {community.service, community.node};
}

// Fails as a whole when either part has a bad escape such as %zz.
std::optional<std::pair<std::string, std::string>> decode_both(std::string_view service,
                                                               std::string_view node) {
  auto s = xmpp_uri::percent_decode(service);
  auto n = xmpp_uri::percent_decode(node);
  if (!s || !n) return std::nullopt;
  return std::pair{std::move(*s), std::move(*n)};
}

bool ends_link(char32_t c) {
  return base::is_white_space(c) ||
         (c < 0x80 &&
          std::string_view("\"'<>()[]").find(static_cast<char>(c)) != std::string_view::npos);
}

// Where a link that starts at `at` ends: at white space or a bracketing or quoting character.
std::size_t link_end(std::string_view text, std::size_t at) {
  // Steps by whole characters, so that white space outside ASCII, such as U+3000, also ends a
  // link.
  while (at < text.size()) {
    auto [c, length] = base::decode_scalar(text.substr(at));
    if (ends_link(c)) break;
    at += length;
  }
  return at;
}

}  // namespace

ChannelAddress ChannelAddress::make(std::string service, std::string node) {
  if (node.empty() || node == kMicroblogNode) return ChannelAddress{Blog{std::move(service)}};
  return ChannelAddress{Community{std::move(service), std::move(node)}};
}

std::string ChannelAddress::display_name() const {
  // Without an @, find gives npos and substr keeps the whole JID; for "@x" the name is empty.
  if (const auto* blog = std::get_if<Blog>(&value)) return blog->jid.substr(0, blog->jid.find('@'));
  return std::get<Community>(value).node;
}

std::string ChannelAddress::to_uri() const {
  // Encoding both parts keeps a ? or ; inside a node from being read as a separator when the URI
  // is parsed.
  auto [service, node] = service_and_node(*this);
  return std::string(kScheme) + xmpp_uri::percent_encode(service) + std::string(kNodeQuery) +
         xmpp_uri::percent_encode(node);
}

std::optional<ChannelAddress> ChannelAddress::parse_uri(std::string_view uri) {
  if (!uri.starts_with(kScheme)) return std::nullopt;
  auto rest = uri.substr(kScheme.size());
  auto split = rest.find(kNodeQuery);
  if (split == std::string_view::npos) return std::nullopt;
  // Everything after the first separator is the node, so "a;b=c" stays whole. An empty service is
  // accepted here, and an empty node becomes a Blog through make.
  auto parts = decode_both(rest.substr(0, split), rest.substr(split + kNodeQuery.size()));
  if (!parts) return std::nullopt;
  return make(std::move(parts->first), std::move(parts->second));
}

std::optional<ChannelAddress> ChannelAddress::parse_link(std::string_view link) {
  if (!link.starts_with(kScheme)) return std::nullopt;
  auto rest = link.substr(kScheme.size());
  auto question = rest.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  auto query = rest.substr(question + 1);
  auto semicolon = query.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  auto action = query.substr(0, semicolon);
  if (!action.empty() && action != "pubsub") return std::nullopt;

  // The first later part that starts with "node="; others are skipped.
  std::optional<std::string_view> node;
  // For "action=subscribe;node=news;node=x" the first part is dropped with its semicolon, then
  // "node=news" matches and gives "news"; the second node is not reached. The last part has no
  // semicolon: end is npos, substr takes the rest, and the loop stops if that does not match
  // either.
  for (auto parts = query.substr(semicolon + 1);;) {
    auto end = parts.find(';');
    if (auto part = parts.substr(0, end); part.starts_with("node=")) {
      node = part.substr(5);
      break;
    }
    if (end == std::string_view::npos) break;
    parts.remove_prefix(end + 1);
  }
  if (!node) return std::nullopt;
  auto decoded = decode_both(rest.substr(0, question), *node);
  // Emptiness is tested before make, which would otherwise turn an empty node into the service's
  // Blog.
  if (!decoded || decoded->first.empty() || decoded->second.empty()) return std::nullopt;
  return make(std::move(decoded->first), std::move(decoded->second));
}

std::string ChannelAddress::debug_string() const {
  using debug_text::quote;
  if (const auto* blog = std::get_if<Blog>(&value)) {
    return fmt::format("Blog {{ jid: {} }}", quote(blog->jid));
  }
  const auto& community = std::get<Community>(value);
  return fmt::format("Community {{ service: {}, node: {} }}", quote(community.service),
                     quote(community.node));
}

std::vector<ChannelAddress> linked_channels(std::string_view text) {
  std::vector<ChannelAddress> found;
  // The search resumes right after the scheme, not after the link, so a scheme inside a link
  // starts a candidate of its own.
  for (auto at = text.find(kScheme); at != std::string_view::npos;
       at = text.find(kScheme, at + kScheme.size())) {
    auto candidate = text.substr(at, link_end(text, at) - at);
    // Drops punctuation that belongs to the sentence, so "node=news." gives "news". A bare "xmpp:"
    // loses its colon and is then refused by parse_link.
    while (!candidate.empty() &&
           std::string_view(".,!:").find(candidate.back()) != std::string_view::npos) {
      candidate.remove_suffix(1);
    }
    auto address = ChannelAddress::parse_link(candidate);
    // Compares parsed addresses, not link texts, so two spellings of one channel count once. The
    // linear search keeps the order of first appearance.
    if (address && std::ranges::find(found, *address) == found.end()) {
      found.push_back(std::move(*address));
    }
  }
  return found;
}

}  // namespace tessarin_core::channel
