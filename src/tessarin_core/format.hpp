#pragma once

// Message bodies as safe rich text, and the short text forms of the interface: the message
// renderer (blocks of Markdown with links, mention pills and nick highlights spliced in), link
// detection and linkified plain text, mention pills and the room's nick highlighter, the HTML
// sanitiser every rich text passes last, the Markdown renderer of channel posts, and the labels
// of times, durations, room activity and contact status.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessarin_core/models/mention.hpp"
#include "tessarin_core/models/occupants.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_core::format {

// The URL schemes shown as external links and kept in the links of sanitised HTML.
inline constexpr std::array<std::string_view, 32> kExternalSchemes{
    "http",   "https",   "ftp",    "ftps",   "sftp",  "ssh",    "gemini", "gopher",
    "irc",    "ircs",    "matrix", "ipfs",   "ipns",  "webcal", "news",   "nntp",
    "mailto", "magnet",  "geo",    "xmpp",   "tel",   "sms",    "smsto",  "sip",
    "sips",   "spartan", "nex",    "finger", "guppy", "scroll", "text",   "gophers"};

// The local time of day of Unix seconds `t` as "HH:MM" (seconds dropped); a time outside
// the representable range counts as the epoch.
std::string local_hm(std::int64_t t);

// The scheme of "scheme://rest": an ASCII letter followed by ASCII letters, digits, "+", "-"
// or "."; nothing when the text has no "://" after a scheme of that form.
std::optional<std::string_view> protocol_url_scheme(std::string_view text);

// Whether the text is a link of one of the schemes shown as external links (http, https,
// xmpp, geo, mailto and the like; compared without regard to ASCII case).
bool is_external_link_url(std::string_view text);

// The text in lower case by the full Unicode case mappings, independent of any language; the
// text unchanged when it cannot be mapped (out of memory).
std::string to_lower(std::string_view text);

// Bytes [start, end) of a text.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// A text with its word boundaries: the byte offset at which each word segment begins by the
// Unicode word-boundary rules, and the text's length. It borrows the text. Boundaries are found
// where they are tested: between ASCII characters from the characters around, elsewhere over
// the stretch between two points where the rules start afresh, each stretch once; so a text in
// which nothing is tested costs nothing, and testing every match in a text stays linear (each
// token's address test is made once).
class WordBounds {
 public:
  explicit WordBounds(std::string_view text);
  // For a text the caller has already found to be valid UTF-8.
  struct ValidUtf8 {};
  WordBounds(std::string_view text, ValidUtf8);

  // Whether the text is valid UTF-8, found at most once.
  bool is_valid_utf8() const;

  // Whether text[start, end) stands in the text as a whole nick. It does not when it sits
  // inside an HTML entity ("&" before, ";" after), when a "-" or "@" stands before it or a "-"
  // after it, or when the white-space delimited token around it, without trailing punctuation,
  // is a chat address (optionally with "xmpp:"). Otherwise it does when both ends are word
  // boundaries, or, after an elided article such as "l'" or "qu'" (one to three lower-case
  // letters at a word boundary and an apostrophe), when it begins with an upper-case letter
  // and ends at a word boundary.
  bool is_whole_nick(std::size_t start, std::size_t end) const;

  // Whether a word boundary stands before the byte at `offset`; the start and the end of the
  // text are boundaries.
  bool is_boundary(std::size_t offset) const;

  std::string_view text() const { return text_; }

 private:
  // Finds the boundaries and white space of a text that is not valid UTF-8, once, all over it.
  void index() const;
  // The boundary at `offset` from the boundaries of the stretch around it, found once.
  bool stretch_boundary(std::size_t offset) const;
  bool is_space(std::size_t offset) const;
  bool is_non_ascii_space(std::size_t offset) const;
  bool after_elision(std::size_t start) const;

  // The white-space delimited token around [start, end): its start and end.
  std::pair<std::size_t, std::size_t> token_around(std::size_t start, std::size_t end) const;
  bool token_is_address(std::size_t start, std::size_t end) const;

  std::string_view text_;
  mutable bool indexed_ = false;
  mutable std::optional<bool> valid_utf8_;
  // For each byte, whether a word boundary stands before it, whether that is known yet and, for
  // a text that is not valid UTF-8, whether it belongs to a white-space character (flags, so a
  // test is one read); the end of the text is a boundary. Empty until a test needs it.
  mutable std::vector<std::uint8_t> flags_;
  // Callers test the matches of a text in order, so the last answers are kept and the next
  // search goes on from them: each byte is looked at a bounded number of times per pass.
  // The end of the last white space before `token_start_from_`, and the first white space at or
  // after `token_end_from_`.
  mutable std::size_t token_start_from_ = 0;
  mutable std::size_t token_start_ = 0;
  mutable std::size_t token_end_from_ = SIZE_MAX;
  mutable std::size_t token_end_ = 0;
  // The last token tested for a chat address, and the answer: many nicks may stand in one
  // token, and each token is tested once.
  mutable ByteRange address_token_{SIZE_MAX, SIZE_MAX};
  mutable bool address_token_answer_ = false;
  // Whether the text holds an "@" at all, found at the first token test.
  mutable std::optional<bool> has_at_sign_;
};

// The ranges at which `nick` stands in `text` as a whole nick, in text order: every
// non-overlapping occurrence (exact, case-sensitive) that passes is_whole_nick, tested with a
// directly preceding "@" and a directly following possessive "'s" or "’s" taken in (the ranges
// themselves cover the nick alone). An empty nick stands nowhere.
std::vector<ByteRange> nick_ranges(std::string_view text, std::string_view nick);

// The HTML fragment reduced to what the rich-text view may show, so that text from other people
// can neither run code nor load anything. The fragment is parsed as a browser parses the body
// of a page and the allowed part is written out again as HTML:
// - elements p, br, strong, em, code, pre, ul, ol, li, a, span, del, hr, blockquote, font and
//   b are kept; script and style go with their content; any other element is replaced by its
//   content; comments are dropped;
// - attributes kept: lang and title everywhere, href on a (only a relative link or one of
//   kExternalSchemes or "tessarin-address"), color on font; every a gets
//   rel="noopener noreferrer".
// Text is escaped, attribute values are written in double quotes, br and hr without end tag.
std::string sanitize_html(std::string_view html);

// The HTML of a Markdown text for a channel post: CommonMark with the double-tilde
// strike-through as the only extension, raw HTML shown as text, soft line breaks kept soft.
// The result is not yet sanitised.
std::string render_markdown(std::string_view text);

// The internal link scheme of chat addresses: the interface opens such a link inside the
// application.
inline constexpr std::string_view kAddressScheme = "tessarin-address";

// Appends the text with the minimal escaping of the system's own HTML: "<", ">" and "&" as
// entities, a line feed as "<br>", quotes as they are.
void push_escaped_text(std::string_view text, std::string& out);

// What a link candidate becomes.
enum class LinkClass : std::uint8_t {
  Verbatim = 0,      // href and text: the candidate
  StripScheme = 1,   // href the candidate, shown without its "xmpp:" or "mailto:"
  Address = 2,       // href "tessarin-address:" and the candidate
  KnownFullJid = 3,  // href "xmpp:" and the candidate
  BareDomain = 4,    // href "https://" and the candidate
  NotALink = 5,
};

struct LinkClassification {
  LinkClass kind = LinkClass::NotALink;
  // For StripScheme: what is shown (the candidate after its first ":").
  std::string_view shown;
};

// Bare JID texts; a full address with a resource is linked only when its bare JID is here.
using KnownJids = std::unordered_set<std::string_view>;

LinkClassification classify_link(std::string_view candidate, const KnownJids& known);

// Whether the candidate (a host with an optional path, no scheme, no "@") is a domain that may
// be linked with "https://": its host has a registrable domain under a known public suffix
// (private suffixes included), and either a "/" path follows or its top-level domain is a
// common one.
bool is_bare_domain(std::string_view candidate);

// Whether the whole token is a chat address, optionally with "xmpp:" and a resource.
bool is_address_token(std::string_view token);

// The candidate split into the link and the punctuation after it that does not belong to it:
// ".", ",", ":", ";", "!", "?" always, "'" only when the lead is "'", ")" and "]" while they
// outnumber their openers.
std::pair<std::string_view, std::string_view> split_trailing_punct(std::string_view uri,
                                                                   std::string_view lead);

// One anchor element: the href escaped for an attribute (an address literal in brackets only
// has "&" escaped) and the text escaped as content.
std::string anchor(std::string_view href, std::string_view text);

// A slice of a text handed out by the link scan: plain text, or a link candidate with its
// byte offset in the whole text.
struct LinkPiece {
  enum class Kind : std::uint8_t { Text, Link };
  Kind kind = Kind::Text;
  std::string_view text;
  std::size_t start = 0;
};
using LinkConsumer = std::function<void(const LinkPiece&)>;

// Cuts a text into text and link candidates, in text order: URLs with a scheme, "xmpp:" and
// "mailto:" URIs, "geo:" coordinates and chat addresses, and between them bare domain names. A
// URL written as a Markdown link destination is left as text. A text that is not valid UTF-8
// is one text piece.
void scan_links(std::string_view text, const LinkConsumer& consumer);
// The bare domains in text[start, end), with the text around them.
void scan_bare_domains(std::string_view text, std::size_t start, std::size_t end,
                       const LinkConsumer& consumer);

// The plain text as sanitised HTML: escaped, line feeds as "<br>", links as anchors (chat
// addresses stay text). Invalid UTF-8 is read as U+FFFD.
std::string linkify_to_html(std::string_view text);

// ---- mentions ----

enum class PillClass : std::uint8_t { InRoom = 0, NotInRoom = 1, GroupMention = 2 };

// "#8a56c2", "#00b3c6" or "#c9820a".
std::string_view pill_color(PillClass cls);

// One mention shown as a coloured pill.
struct MentionPill {
  // Character offsets [begin, end) of the mention in the body, when it came with a usable one.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  // What is shown after the "@".
  std::string label;
  // What the pill links to.
  std::optional<xmpp::Jid> jid;
  PillClass cls = PillClass::InRoom;
  bool operator==(const MentionPill&) const = default;
};

// The pills of a message: its explicit mentions, then the mentioned JIDs that no explicit
// mention covered and that are not present in the room (those are highlighted by nick).
std::vector<MentionPill> classify_mention_pills(
    std::string_view body, const std::vector<models::ExplicitMention>& explicit_mentions,
    const std::vector<xmpp::Jid>& mentioned_jids, const models::RoomOccupants& occupants);

// The nick to show for an identity: the longest of its nicks that stands in the body as a
// whole nick, else its last nick; none for no nicks.
std::optional<std::string> identity_nick(std::string_view body,
                                         const std::vector<std::string>& nicks);

// The HTML of a pill: the "@" and the label in bold, in the class colour, linked to "xmpp:"
// and the JID when it has one.
std::string pill_html(std::string_view label, PillClass cls, const xmpp::Jid* jid);

// Finds the room's nicks in texts; built again whenever the room's nicks change.
class NickHighlighter {
 public:
  NickHighlighter();
  // Nicks trimmed, those equal but for case after the first dropped, those shorter than two
  // characters dropped; each maps to the present occupant's real JID, else to its occupant JID
  // in the room.
  NickHighlighter(const std::vector<std::string>& nicks, const models::RoomOccupants& occupants);
  ~NickHighlighter();
  NickHighlighter(NickHighlighter&&) noexcept;
  NickHighlighter& operator=(NickHighlighter&&) noexcept;

  // Whether one of the nicks stands in the text as a whole nick.
  bool contains_valid_nick(std::string_view text) const;
  // A whole-nick match: the nick's byte range (without a possessive), and which of the nicks
  // it is (a number below the count of nicks kept, the same for every match of that nick).
  struct Highlight {
    ByteRange range;
    std::size_t nick = 0;
  };
  // Byte ranges of the whole-nick matches in the text (the nick without a possessive).
  std::vector<ByteRange> highlights(const WordBounds& bounds) const;
  // The same matches handed to `visit` one by one, in text order.
  void for_each_highlight(const WordBounds& bounds,
                          const std::function<void(const Highlight&)>& visit) const;
  // The JID a highlight of the nick (as written) links to.
  const xmpp::Jid* jid_for(std::string_view nick) const;
  bool has_pattern() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- the message renderer ----

enum class BlockKind : std::uint8_t { Html = 0, Quote = 1, Code = 2 };

// One display segment of a message.
struct Block {
  // The segment's source text, at the end its HTML.
  std::string text;
  BlockKind kind = BlockKind::Html;
  // 1 to 3 for quotes, else 0.
  std::uint8_t depth = 0;
  // For a quote, the quote levels that continue into the next block.
  std::uint8_t bottom_link = 0;
  bool operator==(const Block&) const = default;
};

// An HTML snippet that replaces body bytes [start, end).
struct Splice {
  std::string html;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Splice&) const = default;
};

// Renders message bodies of one room; borrows what it is given for one rendering.
class MessageRenderer {
 public:
  MessageRenderer(const models::RoomOccupants& occupants, const NickHighlighter& highlighter,
                  const std::vector<xmpp::BareJid>& known_addresses);

  // The body's display blocks, each as sanitised HTML; none for an empty body. Invalid UTF-8
  // is read as U+FFFD, and so are characters of the placeholder range (U+F0000 to U+FFFFD) in
  // the body; a body over kMaxMarkdownBytes is one block of linkified text.
  std::vector<Block> render(std::string_view body, const models::MentionData& mentions) const;

 private:
  const models::RoomOccupants& occupants_;
  const NickHighlighter& highlighter_;
  KnownJids known_;
};

// The text cut into code (fenced), quote (by depth, markers removed) and plain blocks.
std::vector<Block> split_into_block_segments(std::string_view text);
// The text with up to `depth` quote markers (and one space after the last) removed per line.
std::string strip_quote_prefix(std::string_view text, std::size_t depth);
// A block's HTML: CommonMark with double-tilde strike-through, raw HTML as text, every line
// break hard.
std::string message_markdown_html(std::string_view text);
// Inline styles for code and pre, and s for del.
std::string style_code(std::string_view html);
// The HTML with placeholder character U+F0000 + i replaced by splice i's HTML.
std::string insert_splices(std::string_view html, const std::vector<Splice>& splices);

// The largest number of splices one rendering places (U+F0000 to U+FFFFD).
inline constexpr std::size_t kMaxSplices = 65534;
// Bodies longer than this skip Markdown and render as one block of linkified text.
inline constexpr std::size_t kMaxMarkdownBytes = 64 * 1024;

// ---- labels ----

// The chat-list section of a chat: "pinned", "never", "today", "yesterday", "d" and the
// weekday (0 Sunday), "m" and the month (0 January) or "y" and the year of its last activity.
std::string chat_list_section(bool pinned, std::int64_t t, std::int64_t now);
// "≈N messages / hour", "≈N messages / day" or "<1 message / day", translated.
std::string room_activity_label(double messages_per_hour);
// "Online", "Away", "Busy", "Idle …", "Offline" or "Offline for …", translated.
std::string contact_status_label(models::ContactStatus status, std::int64_t now);
// "<1m", "Nm", "Nh" or "Nd", translated.
std::string compact_duration(std::int64_t seconds);

}  // namespace tessarin_core::format
