#include "tessarin_proto/ops/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"
#include "xmpp/xep/0082_datetime.hpp"

namespace tessarin_proto::ops::channel {

namespace {

namespace format = tessarin_core::format;

constexpr std::size_t kSummaryLength = 200;
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kXmppScheme = "xmpp:";

std::string trimmed(std::string_view text) {
  return std::string(base::trim_white_space(text));
}

bool breaks_line(std::string_view name) {
  return name == "p" || name == "br" || name == "li" || name == "div";
}

// The words of the text joined by single spaces, cut to the summary length with an ellipsis.
std::string summary_of(std::string_view text) {
  std::string joined;
  bool gap = false;
  while (!text.empty()) {
    const auto scalar = base::decode_scalar(text);
    if (base::is_white_space(scalar.value)) {
      gap = !joined.empty();
    } else {
      if (gap) joined += ' ';
      gap = false;
      joined += text.substr(0, scalar.length);
    }
    text.remove_prefix(scalar.length);
  }
  if (base::scalar_offsets(joined).size() - 1 <= kSummaryLength) return joined;
  return trimmed(base::prefix_scalars(joined, kSummaryLength)) + std::string(kEllipsis);
}

// Elements that an HTML parser reads as empty from their start tag alone.
constexpr std::array<std::string_view, 19> kVoidElements{
    "area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr", "image",
    "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};

// Gives every other empty element an end tag when the XHTML is written out for the HTML
// sanitiser: an HTML parser ignores the XML form "<iframe/>" and would put the rest of the
// content inside the element, as its text for iframe and the like, or drop it for script.
void close_empty_elements(xmpp::Element& element) {
  for (auto& node : element.nodes()) {
    auto* child = node.element();
    if (!child) continue;
    if (!child->nodes().empty()) {
      close_empty_elements(*child);
    } else if (std::ranges::find(kVoidElements, child->name()) == kVoidElements.end()) {
      child->nodes().emplace_back(std::string());
    }
  }
}

// Sets the body and the content type from the entry's content; gives the content as plain
// text. XHTML content is taken first, then HTML, then content of any other type, which is
// read as markup when it holds elements and as Markdown otherwise.
std::string read_content(const xmpp::Element& entry, ChannelPost& post) {
  const auto contents = entry.children("content", kAtomNs);
  const auto of_type = [&](std::string_view type) -> const xmpp::Element* {
    for (const auto& content : contents) {
      if (content.attr("type") == type) return &content;
    }
    return nullptr;
  };
  if (const auto* xhtml = of_type("xhtml")) {
    xmpp::Element source = *xhtml;
    close_empty_elements(source);
    post.body = format::sanitize_html(source.to_string());
    post.content_type = "xhtml";
    return flatten_text(*xhtml);
  }
  if (const auto* html = of_type("html")) {
    const std::string raw = html->text();
    post.body = format::sanitize_html(raw);
    post.content_type = "html";
    auto wrapped = wrap_markup(raw);
    return wrapped ? flatten_text(*wrapped) : trimmed(raw);
  }
  const auto* content = contents.first();
  if (!content) return {};
  std::string text = trimmed(content->text());
  post.content_type = content->attr("type").value_or("text");
  auto wrapped = wrap_markup(text);
  if (wrapped && !wrapped->children().empty()) {
    post.body = format::sanitize_html(text);
    return flatten_text(*wrapped);
  }
  post.body = format::sanitize_html(format::render_markdown(text));
  return text;
}

}  // namespace

std::optional<std::string> child_text(const xmpp::Element& parent, std::string_view name) {
  const auto* child = parent.child(name, kAtomNs);
  if (!child) return std::nullopt;
  std::string text = trimmed(child->text());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string text_construct(const xmpp::Element& parent, std::string_view name) {
  const auto* child = parent.child(name, kAtomNs);
  if (!child) return {};
  if (child->attr("type") == "xhtml") return flatten_text(*child);
  return trimmed(child->text());
}

std::optional<xmpp::Element> wrap_markup(std::string_view text) {
  auto element = xmpp::Element::parse(fmt::format("<div xmlns='{}'>{}</div>", kXhtmlNs, text));
  if (!element) return std::nullopt;
  return std::move(*element);
}

std::string flatten_text(const xmpp::Element& element) {
  std::string buffer;
  for (const auto& node : element.nodes()) {
    if (const auto* text = node.text()) {
      buffer += *text;
      continue;
    }
    const auto& child = *node.element();
    if (breaks_line(child.name()) && !buffer.ends_with('\n')) buffer += '\n';
    buffer += flatten_text(child);
  }
  return trimmed(buffer);
}

std::optional<ChannelPost> parse_atom_entry(std::string item_id, const xmpp::Element& payload) {
  if (!payload.is("entry", kAtomNs)) return std::nullopt;
  ChannelPost post;
  auto date = child_text(payload, "published");
  if (!date) date = child_text(payload, "updated");
  if (date) post.published_ts = xmpp::xep::datetime::parse_unix_seconds(*date).value_or(0);
  if (const auto* author = payload.child("author", kAtomNs)) {
    post.author_name = child_text(*author, "name").value_or("");
    auto uri = child_text(*author, "uri");
    if (uri && uri->starts_with(kXmppScheme)) post.author_jid = uri->substr(kXmppScheme.size());
  }
  const std::string plain = read_content(payload, post);
  post.summary = text_construct(payload, "summary");
  if (post.summary.empty()) post.summary = summary_of(plain);
  post.id = std::move(item_id);
  post.title = text_construct(payload, "title");
  for (const auto& link : payload.children("link", kAtomNs)) {
    auto href = link.attr("href");
    if (link.attr("rel") == "alternate" && href &&
        (href->starts_with("https://") || href->starts_with("http://"))) {
      post.link = *href;
      break;
    }
  }
  return post;
}

std::vector<ChannelPost> posts_from_items(const xmpp::Element& pubsub) {
  std::vector<ChannelPost> posts;
  const auto* items = pubsub.child("items", kPubsubNs);
  if (!items) return posts;
  for (const auto& item : items->children("item", kPubsubNs)) {
    auto id = item.attr("id");
    const auto* payload = item.children().first();
    if (!id || !payload) continue;
    if (auto post = parse_atom_entry(std::string(*id), *payload)) posts.push_back(std::move(*post));
  }
  return posts;
}

}  // namespace tessarin_proto::ops::channel
