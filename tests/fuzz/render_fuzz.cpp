// Feeds arbitrary bytes to the message renderer (with a room, mentions and a nick highlighter,
// so that pills and highlights are spliced too), to linkify and to the sanitiser, and checks that
// each output is valid UTF-8 made only of the allowed elements and attributes, with link targets
// of the allowed schemes. A violation aborts, so that libFuzzer reports it.

#include "render_fuzz.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/format/sanitize.hpp"

namespace render_fuzz {
namespace {

namespace format = tessarin_core::format;
namespace models = tessarin_core::models;

// Checks rich text with a small strict reader of its own. check_input first compares the
// sanitiser's two ways of working, then passes the output of the renderer, linkify and the
// sanitiser to policy_violation. That walks the text and hands each "<" to check_tag, which moves
// the shared index past the tag and asks allowed_target about links. Problems travel up as
// strings, where empty means none; the first one ends the check, and the fuzzer's entry prints it
// and aborts. The room the renderer needs is built once and reused for later inputs.
constexpr std::array<std::string_view, 16> kElements{
    "p",  "br", "strong", "em",  "code", "pre",        "ul",   "ol",
    "li", "a",  "span",   "del", "hr",   "blockquote", "font", "b"};
// Kept in lower case because allowed_target lowers a scheme before looking it up. The size must
// match the list: with too few entries the rest would be empty strings.
constexpr std::array<std::string_view, 33> kSchemes{"tessarin-address",
                                                    "http",
                                                    "https",
                                                    "ftp",
                                                    "ftps",
                                                    "sftp",
                                                    "ssh",
                                                    "gemini",
                                                    "gopher",
                                                    "irc",
                                                    "ircs",
                                                    "matrix",
                                                    "ipfs",
                                                    "ipns",
                                                    "webcal",
                                                    "news",
                                                    "nntp",
                                                    "mailto",
                                                    "magnet",
                                                    "geo",
                                                    "xmpp",
                                                    "tel",
                                                    "sms",
                                                    "smsto",
                                                    "sip",
                                                    "sips",
                                                    "spartan",
                                                    "nex",
                                                    "finger",
                                                    "guppy",
                                                    "scroll",
                                                    "text",
                                                    "gophers"};
// Compared character by character with the style attribute, so a change to the renderer's style
// has to be made here too. The style for pre differs only in its opacity, 0.15 instead of 0.22.
constexpr std::string_view kCodeStyle =
    "background-color: rgba(127,127,127,0.22); font-family: monospace;";
constexpr std::string_view kPreStyle =
    "background-color: rgba(127,127,127,0.15); font-family: monospace;";

// ASCII letters only, whatever the locale. Digits do not count, so check_tag reads "h1" as the
// name "h" and rejects it.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Undoes the escapes for "&" and the double quote in a single pass, so "&amp;quot;" becomes
// "&quot;" and not a quote character.
std::string decode_attribute(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i).starts_with("&amp;")) {
      out += '&';
      // One less than the length of "&amp;", since the loop adds the last step itself; the 5 for
      // "&quot;" works the same way.
      i += 4;
    } else if (value.substr(i).starts_with("&quot;")) {
      out += '"';
      i += 5;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Read as a browser reads a link's scheme: tabs and line breaks anywhere and leading controls
// and spaces do not count.
bool allowed_target(std::string_view href) {
  // With the tab removed, "java<tab>script:alert(1)" reads as "javascript:alert(1)", whose scheme
  // is not in the list, so the target is refused.
  std::string url;
  for (char c : decode_attribute(href)) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  // The cast matters where char is signed: bytes from 0x80 up would be negative and be skipped
  // like controls.
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::size_t end = start;
  // A scheme must begin with a letter; without one the target is empty or relative, which is
  // allowed.
  if (end >= url.size() || !is_letter(url[end])) return true;
  while (end < url.size() && (is_letter(url[end]) || (url[end] >= '0' && url[end] <= '9') ||
                              url[end] == '+' || url[end] == '-' || url[end] == '.')) {
    ++end;
  }
  // Only a colon right after the scheme characters makes a scheme. "a/b:c" stops at the slash and
  // counts as relative.
  if (end >= url.size() || url[end] != ':') return true;
  const auto scheme = lower(std::string_view(url).substr(start, end - start));
  return std::ranges::find(kSchemes, scheme) != kSchemes.end();
}

// Expects `i` on a "<" and leaves it just past the ">", also when it reports a problem, except for
// an unterminated tag, where it stays. Returns the first problem or an empty string. The syntax
// accepted is narrow: lower-case names, one space before an attribute and double quotes around its
// value. Thus "<br>" passes, while "<br/>" and "<br />" do not.
std::string check_tag(std::string_view html, std::size_t& i, bool styled) {
  // The first ">" ends the tag even inside quotes, so a raw one in a value shows up as an
  // unterminated attribute.
  const std::size_t close = html.find('>', i);
  if (close == std::string_view::npos) return "unterminated tag";
  std::string_view tag = html.substr(i + 1, close - i - 1);
  i = close + 1;
  const bool end_tag = tag.starts_with('/');
  if (end_tag) tag.remove_prefix(1);
  // The name stops at the first character that is not a letter. A comment such as "<!--" therefore
  // has an empty name and fails the lookup below.
  std::size_t name_end = 0;
  while (name_end < tag.size() && is_letter(tag[name_end])) ++name_end;
  const auto name = tag.substr(0, name_end);
  // The renderer writes strike-through as s.
  if (std::ranges::find(kElements, name) == kElements.end() && !(styled && name == "s")) {
    return "element " + std::string(name);
  }
  // An end tag may hold nothing but its name, not even a space.
  if (end_tag) return name_end == tag.size() ? "" : "end tag with attributes";
  std::string_view rest = tag.substr(name_end);
  while (!rest.empty()) {
    if (!rest.starts_with(' ')) return "malformed attributes";
    rest.remove_prefix(1);
    const auto eq = rest.find("=\"");
    if (eq == std::string_view::npos) return "attribute without value";
    const auto attr = rest.substr(0, eq);
    const auto value_end = rest.find('"', eq + 2);
    if (value_end == std::string_view::npos) return "unterminated attribute";
    const auto value = rest.substr(eq + 2, value_end - eq - 2);
    // Takes the closing quote too, so what is left is either empty or has to start with the next
    // space.
    rest.remove_prefix(value_end + 1);
    if (value.find_first_of("<>") != std::string_view::npos) return "angle bracket in attribute";
    // Allowed on any element and with any value that passed the bracket check. The rules below
    // also depend on the element, and some on the exact value.
    if (attr == "lang" || attr == "title") continue;
    if (name == "a" && attr == "rel" && value == "noopener noreferrer") continue;
    if (name == "a" && attr == "href") {
      if (!allowed_target(value)) return "link target " + std::string(value);
      continue;
    }
    if (name == "font" && attr == "color") continue;
    if (styled && attr == "style" &&
        ((name == "code" && value == kCodeStyle) || (name == "pre" && value == kPreStyle))) {
      continue;
    }
    // Reached by whatever no rule above let through, including a style whose value is not exactly
    // the expected one.
    return "attribute " + std::string(attr) + " on " + std::string(name);
  }
  return {};
}

// Holds what the renderer is built from, together with the mentions passed to each render call.
struct Room {
  models::RoomOccupants occupants;
  format::NickHighlighter highlighter;
  std::vector<xmpp::BareJid> known;
  models::MentionData mentions;
};

// Built on the first call and constant from then on, so an input gives the same result in a long
// run as when replayed alone. The entries differ in kind on purpose: an occupant with an address
// and one without, an identity known by two nicks, and mentions of the channel, of an occupant id
// and of a full address.
const Room& room() {
  static const Room room = [] {
    Room r;
    r.occupants.room = *xmpp::BareJid::parse("chat@rooms.example");
    r.occupants.occupants = {
        {.nick = "Alice", .bare_jid = *xmpp::BareJid::parse("alice@example.org"), .present = true},
        {.nick = "bob", .present = true},
    };
    r.occupants.identities = {{.occupant_id = "o1", .nicks = {"carol", "Caro"}}};
    r.highlighter = format::NickHighlighter({"Alice", "bob", "a"}, r.occupants);
    r.known = {*xmpp::BareJid::parse("juliet@capulet.lit")};
    // The range 1 to 4 is fixed while the input varies, so for a very short input it reaches past
    // the end of the body.
    r.mentions.explicit_mentions = {
        {.target = {models::MentionGroup::Channel}},
        {.target = {models::MentionTarget::Individual{.occupant_id = "o1"}}, .begin = 1, .end = 4},
        {.target = {models::MentionTarget::Individual{
             .jid = *xmpp::Jid::parse("romeo@montague.lit/phone")}}},
    };
    r.mentions.reference_jids = {*xmpp::Jid::parse("erin@example.org")};
    return r;
  }();
  return room;
}

}  // namespace

// Validity comes first because the loop below decodes scalar by scalar. Stepping by whole scalars
// or whole tags also means that a "<" met here is always outside a tag.
std::string policy_violation(std::string_view html, bool styled) {
  if (!base::is_valid_utf8(html)) return "invalid UTF-8";
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      if (auto problem = check_tag(html, i, styled); !problem.empty()) return problem;
      // check_tag has already moved the index, so nothing may be added to it here.
      continue;
    }
    const auto c = base::decode_scalar(html.substr(i));
    // Covers U+F0000 to U+FFFFD and applies to the renderer's output only.
    if (styled && c.value >= 0xF0000 && c.value <= 0xFFFFD) return "placeholder left over";
    i += c.length;
  }
  return {};
}

// Returns at the first violation, prefixed with the stage that produced it.
std::string check_input(std::string_view input) {
  // The sanitiser's single pass must give what its parser gives, on the input and on the
  // Markdown renderer's markup of it.
  for (const auto& html : {std::string(input), format::message_markdown_html(input)}) {
    // When the single pass gives no result for an input there is nothing to compare; when it gives
    // one, it must equal the parser's exactly.
    if (const auto single = format::sanitize_well_formed(html);
        single && *single != format::sanitize_parsed(html)) {
      return "sanitize: the single pass differs from the parser on " + html.substr(0, 200);
    }
  }
  const Room& r = room();
  const format::MessageRenderer renderer(r.occupants, r.highlighter, r.known);
  // Blocks are checked one at a time, so a tag that begins in one block and ends in the next
  // counts as unterminated.
  for (const auto& block : renderer.render(input, r.mentions)) {
    if (auto problem = policy_violation(block.text, true); !problem.empty()) {
      return "render: " + problem;
    }
  }
  // Not styled: an "s" element or an inline style is a violation in this output and in the
  // sanitiser's.
  if (auto problem = policy_violation(format::linkify_to_html(input), false); !problem.empty()) {
    return "linkify: " + problem;
  }
  if (auto problem = policy_violation(format::sanitize_html(input), false); !problem.empty()) {
    return "sanitize: " + problem;
  }
  return {};
}

}  // namespace render_fuzz

// The input is viewed in place with its length, so zero bytes inside it are part of the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto problem = render_fuzz::check_input(input); !problem.empty()) {
    std::cerr << problem << "\n";
    std::abort();
  }
  return 0;
}
