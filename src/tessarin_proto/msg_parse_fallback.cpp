#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "tessarin_data/notify.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/xep/0428_fallback_indication.hpp"
#include "xmpp/xep/0461_message_replies.hpp"

namespace tessarin_proto::msg_parse {

namespace {

namespace fallback = xmpp::xep::fallback;

struct Range {
  std::size_t start;
  std::size_t end;
};

enum class Collect { Strip, Extract };

// The ranges that the fallback elements for `ns` mark over a body of `length` characters, in
// document order.
std::vector<Range> collect_ranges(const xmpp::Element& message, std::string_view ns,
                                  std::size_t length, Collect mode) {
  std::vector<Range> ranges;
  for (const auto& element : message.children("fallback", fallback::kNs)) {
    if (element.attr("for") != ns) continue;
    auto bodies = element.children("body", fallback::kNs);
    if (bodies.empty()) {
      if (mode == Collect::Strip) ranges.push_back({0, length});
      continue;
    }
    for (const auto& body : bodies) {
      auto position = [&](std::string_view name) -> std::optional<std::size_t> {
        auto text = body.attr(name);
        auto value = text ? fallback::parse_position(*text) : std::nullopt;
        if (!value) return std::nullopt;
        return std::min<std::size_t>(*value, length);
      };
      const std::size_t start = position("start").value_or(0);
      const std::size_t end = position("end").value_or(length);
      // A range over the whole body is how senders mark a body that is only fallback for
      // clients that know nothing else; stripping it would leave nothing to show.
      if (mode == Collect::Strip && start == 0 && end == length) continue;
      ranges.push_back({start, end});
    }
  }
  return ranges;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    auto s = base::decode_scalar(text);
    if (!base::is_white_space(s.value)) break;
    text.remove_prefix(s.length);
  }
  return text;
}

}  // namespace

ReplyInfo extract_reply(const xmpp::Element& message, std::string_view own_bare_jid,
                        std::string_view own_room_nick) {
  auto reply = xmpp::xep::reply::Reply::first_of(message);
  if (!reply) return {};
  const bool to_me = tessarin_data::notify::reply_to_me(reply->to, "", own_bare_jid, own_room_nick);
  return ReplyInfo{std::move(reply->id), to_me ? std::string() : std::move(reply->to), to_me};
}

std::string strip_fallback(const xmpp::Element& message, std::string_view body,
                           std::string_view ns) {
  const auto offsets = base::scalar_offsets(body);
  const std::size_t length = offsets.size() - 1;
  auto ranges = collect_ranges(message, ns, length, Collect::Strip);
  if (ranges.empty()) return std::string(body);
  std::ranges::stable_sort(ranges, std::greater<>(), &Range::start);
  // Ranges are applied highest start first, each to the text that the ones before it left, so
  // overlapping ranges each remove their own span. Before the current start that text is still
  // the body's; from there on it is what survived, kept here as runs of body positions (the
  // first run at the back). Every range adds at most one run and removes from the front, so
  // the whole is linear in the body and the number of ranges, however many there are.
  std::vector<Range> survivors;
  std::size_t untouched = length;  // the characters before this one are the body's own
  std::size_t current = length;    // the length of the text so far
  for (const auto& range : ranges) {
    if (range.start < untouched) {
      survivors.push_back({range.start, untouched});
      untouched = range.start;
    }
    if (range.start >= range.end || range.end > current) continue;
    std::size_t remove = range.end - range.start;
    current -= remove;
    while (remove > 0) {
      Range& first = survivors.back();
      const std::size_t taken = std::min(remove, first.end - first.start);
      first.start += taken;
      remove -= taken;
      if (first.start == first.end) survivors.pop_back();
    }
  }
  std::string text;
  text.reserve(body.size());
  text += body.substr(0, offsets[untouched]);
  for (auto run = survivors.rbegin(); run != survivors.rend(); ++run) {
    text += body.substr(offsets[run->start], offsets[run->end] - offsets[run->start]);
  }
  return text;
}

std::optional<std::string> extract_fallback_text(const xmpp::Element& message,
                                                 std::string_view body, std::string_view ns) {
  const auto offsets = base::scalar_offsets(body);
  auto ranges = collect_ranges(message, ns, offsets.size() - 1, Collect::Extract);
  if (ranges.empty()) return std::nullopt;
  std::ranges::stable_sort(ranges, std::less<>(), &Range::start);
  std::string text;
  for (const auto& range : ranges) {
    if (range.start >= range.end || range.end > offsets.size() - 1) continue;
    text += body.substr(offsets[range.start], offsets[range.end] - offsets[range.start]);
  }
  auto trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string normalize_reply_fallback_preview(std::string text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_start(line);
    if (line.starts_with('>')) line = trim_start(line.substr(1));
    out += line;
    if (newline == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(newline + 1);
  }
  return std::string(base::trim_white_space(out));
}

}  // namespace tessarin_proto::msg_parse
