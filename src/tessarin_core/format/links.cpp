#include <libpsl.h>
#include <unictype.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/format/ascii.hpp"
#include "tessarin_core/format/markdown.hpp"
#include "tessarin_core/format/utf8_text.hpp"
#include "tessarin_core/regex/regex.hpp"

namespace tessarin_core::format {

using tessarin_core::regex::Regex;
namespace {

// URLs with a scheme, "xmpp:" and "mailto:" URIs, "geo:" coordinates and chat addresses, each
// after the start of the text or a character that cannot continue a word, domain or address.
constexpr std::string_view kCombinedLinkify = R"re((?x)
        (?P<lead>^|[^A-Za-z0-9._\-:@/<])
        (?P<uri>
            [A-Za-z][A-Za-z0-9.+-]*://[^\s<>"`]+
            |
            (?i:xmpp|mailto):[^\s<>"'`)]+
            |
            geo:-?\d+(?:\.\d+)?,-?\d+(?:\.\d+)?(?:,-?\d+(?:\.\d+)?)?(?:;[^\s<>"'`)]+)?
            |
            [A-Za-z0-9._\-+]+@[A-Za-z0-9][A-Za-z0-9.\-]*(?:\.[A-Za-z]{2,})+(?:/[A-Za-z0-9._\-+]+)?
        )
)re";

constexpr std::string_view kAddressToken =
    R"re(^(?:xmpp:)?[A-Za-z0-9._\-+]+@[A-Za-z0-9][A-Za-z0-9.\-]*(?:/.*)?$)re";

// Top-level domains common enough that a bare domain with one of them is linked without a path.
constexpr std::array<std::string_view, 106> kCommonTopLevelDomains{
    "com",   "org",  "net",  "edu",     "gov",     "mil",     "int",   "info",   "biz",  "name",
    "pro",   "app",  "dev",  "page",    "blog",    "tech",    "cloud", "online", "site", "website",
    "xyz",   "club", "shop", "store",   "social",  "space",   "live",  "news",   "wiki", "link",
    "email", "chat", "zone", "network", "systems", "digital", "media", "world",  "life", "ae",
    "ai",    "ar",   "at",   "au",      "be",      "bg",      "br",    "ca",     "ch",   "cl",
    "cn",    "co",   "cz",   "de",      "dk",      "ee",      "es",    "eu",     "fi",   "fm",
    "fr",    "gg",   "gr",   "hk",      "hr",      "hu",      "ie",    "il",     "im",   "io",
    "is",    "it",   "jp",   "kr",      "li",      "lt",      "lu",    "lv",     "ly",   "me",
    "mx",    "my",   "nl",   "no",      "nu",      "nz",      "ph",    "pt",     "ro",   "ru",
    "se",    "sg",   "si",   "sk",      "su",      "th",      "to",    "tr",     "tv",   "tw",
    "ua",    "uk",   "us",   "vn",      "ws",      "za"};

// A DNS name is at most this long; longer hosts are not looked up.
constexpr std::size_t kMaxHostBytes = 253;

const Regex& combined_linkify_re() {
  static const Regex regex = *Regex::compile(kCombinedLinkify);
  return regex;
}

const Regex& address_token_re() {
  static const Regex regex = *Regex::compile(kAddressToken);
  return regex;
}

// The public suffix list compiled into libpsl from Debian's publicsuffix package, private
// suffixes (such as github.io) included; no file is read at run time.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* builtin = psl_builtin();
    return builtin ? builtin : psl_latest(nullptr);
  }();
  return psl;
}

// A set of bytes read with one table look-up: the scanners test every byte of a body.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view members) {
    for (const char c : members) has_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool contains(char c) const { return has_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> has_{};
};

constexpr ByteSet kJoinsDomainBefore("._-@/:?#=&%+~\\$");
constexpr ByteSet kTrailingPunct("!,.:;?");
constexpr ByteSet kHrefPunct("!#$%()*+,-./:;=?@^_~");
constexpr ByteSet kPathStart("/?#");
constexpr ByteSet kHostByte("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-");
constexpr ByteSet kEndsPath("<>\"`");

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         base::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Whether a known public suffix ends the lower-case host (written with a terminating NUL) with at
// least one label before it.
bool look_up_registrable_domain(std::string_view host) {
  const psl_ctx_t* psl = suffix_list();
  if (!psl) return false;
  for (std::size_t pos = 0; pos < host.size();) {
    if (psl_is_public_suffix2(psl, host.data() + pos, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE)) {
      return pos >= 2 && host[pos - 2] != '.';
    }
    const auto dot = host.find('.', pos);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return false;
}

// The answers for the hosts of one scan: a text that repeats a host asks the suffix list once
// (a bare domain is tested while scanning and again when its link is classified). Slots are
// overwritten on collision and forgotten when the next scan begins, so the memory stays fixed.
class RegistrableDomainMemo {
 public:
  void forget() {
    if (++generation_ == 0) {
      for (auto& slot : slots_) slot.generation = 0;
      generation_ = 1;
    }
  }

  // The host is followed by a NUL.
  bool answer(std::string_view host) {
    // A text that repeats a host mostly repeats the last one.
    if (last_ && last_->generation == generation_ && same_bytes(last_->host, host)) {
      return last_->answer;
    }
    Slot& slot = slots_[std::hash<std::string_view>{}(host) % slots_.size()];
    if (slot.generation != generation_ || slot.host != host) {
      slot.answer = look_up_registrable_domain(host);
      slot.host = host;
      slot.generation = generation_;
    }
    last_ = &slot;
    return slot.answer;
  }

 private:
  struct Slot {
    std::string host;
    std::uint32_t generation = 0;
    bool answer = false;
  };
  std::array<Slot, 256> slots_;
  const Slot* last_ = nullptr;
  std::uint32_t generation_ = 1;
};

RegistrableDomainMemo& registrable_domain_memo() {
  thread_local RegistrableDomainMemo memo;
  return memo;
}

bool has_registrable_domain(std::string_view host) {
  return registrable_domain_memo().answer(host);
}

// Whether the character that ends at `offset` may stand directly before a bare domain: not a
// letter or digit of any script (no internationalised names are sought), and none of the
// characters that join a domain to a longer token.
bool domain_may_start_after(std::string_view text, std::size_t offset) {
  if (offset == 0) return true;
  const char before = text[offset - 1];
  if (kJoinsDomainBefore.contains(before)) return false;
  if (static_cast<unsigned char>(before) < 0x80) return !is_ascii_alnum(before);
  std::size_t start = offset - 1;
  while (start > 0 && offset - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const char32_t c = base::decode_scalar(text.substr(start, offset - start)).value;
  return !uc_is_property_alphabetic(c) && !uc_is_property_numeric(c);
}

bool domain_may_end_before(std::string_view text, std::size_t offset, std::size_t end) {
  if (offset >= end) return true;
  const char after = text[offset];
  if (after == '@' || after == '_') return false;
  if (static_cast<unsigned char>(after) < 0x80) return true;
  const char32_t c = base::decode_scalar(text.substr(offset, end - offset)).value;
  return !uc_is_property_alphabetic(c) && !uc_is_property_numeric(c);
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void push_percent(std::string& out, unsigned char byte) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Shown link text escaped as content; controls that could reorder what is shown around the
// link are percent-encoded as they are in its href.
void push_link_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_scalar(text.substr(i));
    if (is_bidi_control(c.value)) {
      for (std::size_t k = 0; k < c.length; ++k) push_percent(out, text[i + k]);
    } else {
      switch (text[i]) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out.append(text.substr(i, c.length));
      }
    }
    i += c.length;
  }
}

// The bytes a match's candidate may hold before its first ":" or "@": those of a scheme
// ("http"), of "xmpp", "mailto" and "geo", and of an address's local part.
constexpr ByteSet kBeforeLinkJoint(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+");

// Where a match whose first ":" or "@" is the one at `joint` may begin at the earliest (its lead
// character included), not before `from`: the candidate runs back over the bytes above, and
// the lead is the character before them.
std::size_t earliest_link_start(std::string_view text, std::size_t from, std::size_t joint) {
  std::size_t start = joint;
  while (start > from && kBeforeLinkJoint.contains(text[start - 1])) --start;
  if (start > from) --start;
  while (start > from && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

void push_escaped_text(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\n':
        out += "<br>";
        break;
      default:
        out += c;
    }
  }
}

bool is_address_token(std::string_view token) {
  return is_valid_utf8_text(token) && address_token_re().found_in(token);
}

std::pair<std::string_view, std::string_view> split_trailing_punct(std::string_view uri,
                                                                   std::string_view lead) {
  // Only closers are removed, so the openers are counted once and the closers counted down.
  const auto opening_parens = std::ranges::count(uri, '(');
  const auto opening_brackets = std::ranges::count(uri, '[');
  auto closing_parens = std::ranges::count(uri, ')');
  auto closing_brackets = std::ranges::count(uri, ']');
  std::size_t end = uri.size();
  while (end > 0) {
    const char last = uri[end - 1];
    if (kTrailingPunct.contains(last) || (last == '\'' && lead == "'")) {
      --end;
    } else if (last == ')' && closing_parens > opening_parens) {
      --closing_parens;
      --end;
    } else if (last == ']' && closing_brackets > opening_brackets) {
      --closing_brackets;
      --end;
    } else {
      break;
    }
  }
  return {uri.substr(0, end), uri.substr(end)};
}

bool is_bare_domain(std::string_view candidate) {
  // One pass: no "://" and no "@" anywhere, and the host ends before the first of "/?:#".
  std::size_t host_end = candidate.size();
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    const char c = candidate[i];
    if (c == '@' || (c == ':' && candidate.substr(i + 1).starts_with("//"))) return false;
    if (host_end == candidate.size() && (c == '/' || c == '?' || c == ':' || c == '#')) {
      host_end = i;
    }
  }
  std::size_t host_size = host_end;
  if (host_size > 0 && candidate[host_size - 1] == '.') --host_size;
  if (host_size == 0 || host_size > kMaxHostBytes) return false;
  std::array<char, kMaxHostBytes + 1> lowered;
  for (std::size_t i = 0; i < host_size; ++i) {
    const char c = candidate[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  lowered[host_size] = '\0';
  const std::string_view host(lowered.data(), host_size);
  if (!has_registrable_domain(host)) return false;
  if (host_end < candidate.size() && candidate[host_end] == '/') return true;
  const std::string_view tld = host.substr(host.rfind('.') + 1);
  return std::ranges::any_of(kCommonTopLevelDomains,
                             [&](std::string_view common) { return same_bytes(common, tld); });
}

LinkClassification classify_link(std::string_view candidate, const KnownJids& known) {
  if (const auto scheme = protocol_url_scheme(candidate)) {
    const bool allowed = base::equals_ignoring_ascii_case(*scheme, kAddressScheme) ||
                         is_external_link_url(candidate);
    return {allowed ? LinkClass::Verbatim : LinkClass::NotALink, {}};
  }
  if (starts_with_ignoring_case(candidate, "xmpp:") ||
      starts_with_ignoring_case(candidate, "mailto:")) {
    return {LinkClass::StripScheme, candidate.substr(candidate.find(':') + 1)};
  }
  if (candidate.starts_with("geo:")) return {LinkClass::Verbatim, {}};
  if (is_bare_domain(candidate)) return {LinkClass::BareDomain, {}};
  if (!candidate.contains('/')) return {LinkClass::Address, {}};
  const auto jid = xmpp::Jid::parse(candidate);
  if (!jid || known.empty() || !known.contains(jid->to_bare().str())) {
    return {LinkClass::NotALink, {}};
  }
  return {LinkClass::KnownFullJid, {}};
}

std::string anchor(std::string_view href, std::string_view text) {
  std::string out = "<a href=\"";
  out.reserve(href.size() + text.size() + 32);
  const bool address_literal =
      (href.size() > 4 && href.find("://[") != std::string_view::npos) || href == "://[";
  for (char c : href) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (address_literal || (byte < 0x80 && (is_ascii_alnum(c) || kHrefPunct.contains(c)))) {
      out += c;
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      push_percent(out, byte);
    }
  }
  out += "\">";
  push_link_text(out, text);
  out += "</a>";
  return out;
}

void scan_bare_domains(std::string_view text, std::size_t start, std::size_t end,
                       const LinkConsumer& consumer) {
  std::size_t gap = start;
  std::size_t i = start;
  // Only a run of host bytes with a dot holds a domain. Now and then (not at every run, where
  // dots stand close) the next dot is looked up: without one the scan ends, and when it stands
  // far on, the scan goes straight to the run that holds it.
  constexpr std::size_t kDotLookAhead = 32;
  std::size_t look_for_dot = start;
  // A text that repeats a domain mostly repeats the last one, whose answer is kept.
  std::string_view last_candidate;
  bool last_answer = false;
  while (i < end) {
    if (i >= look_for_dot) {
      const std::size_t dot = text.find('.', i);
      if (dot == std::string_view::npos || dot >= end) break;
      if (dot - i > kDotLookAhead) {
        const std::size_t from = i;
        i = dot;
        while (i > from && kHostByte.contains(text[i - 1])) --i;
      }
      look_for_dot = std::max(dot + 1, i + kDotLookAhead);
    }
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    // A run of host characters; its inner positions are never tried again.
    std::size_t run_end = i;
    // Where the first "." and the first ".." stand in the run (from its start), if anywhere: the
    // host ends before the "..".
    std::size_t first_dot = std::string_view::npos;
    std::size_t double_dot = std::string_view::npos;
    while (run_end < end && (kHostByte.contains(text[run_end]))) {
      if (text[run_end] == '.') {
        if (first_dot == std::string_view::npos) {
          first_dot = run_end - i;
        } else if (double_dot == std::string_view::npos && text[run_end - 1] == '.') {
          double_dot = run_end - 1 - i;
        }
      }
      ++run_end;
    }
    std::size_t next = run_end;
    // A run without a dot holds no domain; most runs are words.
    if (first_dot != std::string_view::npos && domain_may_start_after(text, i)) {
      std::size_t host_size = std::min(run_end - i, double_dot);
      while (host_size > 0 && (text[i + host_size - 1] == '.' || text[i + host_size - 1] == '-')) {
        --host_size;
      }
      std::size_t candidate_end = i + host_size;
      if (first_dot < host_size && domain_may_end_before(text, run_end, end)) {
        if (candidate_end == run_end && run_end + 1 < end && text[run_end] == ':' &&
            text[run_end + 1] >= '0' && text[run_end + 1] <= '9') {
          candidate_end = run_end + 1;
          while (candidate_end < end && text[candidate_end] >= '0' && text[candidate_end] <= '9') {
            ++candidate_end;
          }
        }
        if (candidate_end < end && kPathStart.contains(text[candidate_end])) {
          std::size_t path_end = candidate_end;
          while (path_end < end) {
            const auto byte = static_cast<unsigned char>(text[path_end]);
            if (byte < 0x80) {
              if (is_ascii_white_space(byte) || kEndsPath.contains(text[path_end])) break;
              ++path_end;
              continue;
            }
            const auto c = base::decode_scalar(text.substr(path_end, end - path_end));
            if (base::is_white_space(c.value) || kEndsPath.contains(text[path_end])) {
              break;
            }
            path_end += c.length;
          }
          next = std::max(next, path_end);
          const auto path = text.substr(candidate_end, path_end - candidate_end);
          candidate_end += split_trailing_punct(path, {}).first.size();
        }
        // Offsets checked above: the views are taken without a check of their own.
        const std::string_view candidate(text.data() + i, candidate_end - i);
        if (!same_bytes(candidate, last_candidate)) {
          last_candidate = candidate;
          last_answer = is_bare_domain(candidate);
        }
        if (last_answer) {
          consumer({LinkPiece::Kind::Text, std::string_view(text.data() + gap, i - gap), gap});
          consumer({LinkPiece::Kind::Link, candidate, i});
          gap = candidate_end;
          next = std::max(next, candidate_end);
        }
      }
    }
    i = next;
  }
  consumer({LinkPiece::Kind::Text, text.substr(gap, end - gap), gap});
}

void scan_links(std::string_view text, const LinkConsumer& consumer) {
  // The patterns match without checking UTF-8 again; a text that is not valid has no links.
  if (!is_valid_utf8_text(text)) {
    consumer({LinkPiece::Kind::Text, text, 0});
    return;
  }
  scan_valid_links(text, consumer);
}

void scan_valid_links(std::string_view text, const LinkConsumer& consumer) {
  registrable_domain_memo().forget();
  const Regex& regex = combined_linkify_re();
  static const int lead_group = regex.group("lead");
  static const int uri_group = regex.group("uri");
  std::size_t cursor = 0;
  // Every match holds a ":" or an "@", so the search starts where the next one could reach back
  // to; text before it (most of a text without links) is never tried.
  std::size_t next_colon = text.find(':');
  std::size_t next_at = text.find('@');
  Regex::Iterator matches(regex, text);
  while (true) {
    if (next_colon < cursor) next_colon = text.find(':', cursor);
    if (next_at < cursor) next_at = text.find('@', cursor);
    const std::size_t joint = std::min(next_colon, next_at);
    if (joint == std::string_view::npos) break;
    matches.skip_to(earliest_link_start(text, cursor, joint));
    const auto* match = matches.next();
    if (!match) break;
    const std::size_t uri_start = match->start(uri_group);
    const std::size_t uri_end = match->end(uri_group);
    const auto lead =
        text.substr(match->start(lead_group), match->end(lead_group) - match->start(lead_group));
    const auto uri = text.substr(uri_start, uri_end - uri_start);
    scan_bare_domains(text, cursor, uri_start, consumer);
    if (lead == "(" && uri_start >= 2 && text[uri_start - 2] == ']') {
      // A Markdown link destination: Markdown makes the link.
      consumer({LinkPiece::Kind::Text, uri, uri_start});
    } else {
      const auto [link, trailing] = split_trailing_punct(uri, lead);
      consumer({link.empty() ? LinkPiece::Kind::Text : LinkPiece::Kind::Link, link, uri_start});
      consumer({LinkPiece::Kind::Text, trailing, uri_start + link.size()});
    }
    cursor = uri_end;
  }
  scan_bare_domains(text, cursor, text.size(), consumer);
}

std::string linkify_to_html(std::string_view input) {
  const std::string text = to_valid_utf8_text(input);
  std::string out;
  out.reserve(text.size() + 32);
  const KnownJids none;
  scan_links(text, [&](const LinkPiece& piece) {
    if (piece.kind == LinkPiece::Kind::Text) {
      push_escaped_text(piece.text, out);
      return;
    }
    const auto link = classify_link(piece.text, none);
    switch (link.kind) {
      case LinkClass::Verbatim:
        out += anchor(piece.text, piece.text);
        break;
      case LinkClass::StripScheme:
        out += anchor(piece.text, link.shown);
        break;
      case LinkClass::BareDomain:
        out += anchor("https://" + std::string(piece.text), piece.text);
        break;
      default:
        push_escaped_text(piece.text, out);
    }
  });
  return sanitize_html(out);
}

}  // namespace tessarin_core::format
