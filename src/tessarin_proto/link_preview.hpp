#pragma once

// Link previews: the page behind an https link of a message, fetched behind an address guard
// (only https, no user information, no literal or resolved address in a private, local or
// otherwise non-global range, bounded sizes and redirects, a short time-out), its Open Graph
// title, description and image read from the page head, and the thumbnail made small. The same
// URL rules judge link metadata received in someone else's message.
//
// The code lives in link_preview/ and builds as a library of its own (libcurl, PCRE2, QtGui).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_proto/link_metadata.hpp"

namespace tessarin_proto::link_preview {

using link_metadata::FetchedLinkMetadata;

// An absolute URL as libcurl's URL parser reads and writes it.
class Url {
 public:
  static base::Result<Url> parse(std::string_view text);
  // `reference` (absolute or relative) resolved against this URL.
  base::Result<Url> join(std::string_view reference) const;

  // The whole URL as the parser writes it ("https://a.example/" for "https://a.example").
  const std::string& str() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& user() const { return user_; }
  bool has_password() const { return has_password_; }
  // The host as written by the parser: a name, a dotted IPv4 address, or "[" IPv6 "]".
  const std::string& host() const { return host_; }
  // The port, or the scheme's default.
  std::uint16_t port() const { return port_; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  std::string text_, scheme_, user_, host_;
  bool has_password_ = false;
  std::uint16_t port_ = 0;
};

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  // Dotted-quad IPv4 or IPv6 text; nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string str() const;
  bool operator==(const IpAddress&) const = default;
};

// Whether the address is refused: IPv4-mapped IPv6 is judged as its IPv4 address; 0.0.0.0,
// ::, IPv6 outside 2000::/3 and every listed private, local, shared, documentation, multicast or
// reserved network are refused.
bool ip_is_blocked(const IpAddress& address);

struct LinkPreviewError {
  enum class Kind { InvalidUrl, NotPublic, Request, InvalidResponse };
  Kind kind = Kind::InvalidUrl;
  // The client's error text for Request, the fixed reason for InvalidResponse.
  std::string detail;

  // "invalid link-preview URL", "link-preview destination is not public",
  // "link-preview request failed: " + detail, "invalid link-preview response: " + detail.
  std::string to_string() const;
  bool operator==(const LinkPreviewError&) const = default;
};

template <class T>
using PreviewResult = std::expected<T, LinkPreviewError>;

// The URL's host when it is https without user information and its host, when it is an address
// literal, is not refused; logs a literal that is refused.
PreviewResult<std::string> validate_url(const Url& url);

// The host-name lookup: all addresses of a name, or an error.
using ResolveFn = std::function<base::Result<std::vector<IpAddress>>(const std::string& host)>;
// The system resolver (getaddrinfo).
base::Result<std::vector<IpAddress>> system_resolve(const std::string& host);

// What a fetch connects through. Tests replace the resolver and the trust anchor; only a fetch
// that must succeed against a loopback test server admits 127.0.0.1.
struct FetchOptions {
  ResolveFn resolve = system_resolve;
  // A PEM file of trust anchors instead of the system's.
  std::optional<std::string> ca_file;
  bool admit_loopback_v4 = false;
};

// The resolver of the preview client: every address of the answer must pass the guard, or the
// whole answer is refused with "unsafe address for <host>" (a refused answer is logged).
class PublicDnsResolver {
 public:
  explicit PublicDnsResolver(const FetchOptions& options) : options_(options) {}
  base::Result<std::vector<IpAddress>> resolve(const std::string& host) const;
  // Whether the guard refuses the address under these options.
  bool refuses(const IpAddress& address) const;

 private:
  const FetchOptions& options_;
};

// Success when the Content-Type names a page (text/html, application/xhtml+xml) or, with
// `image`, one of the accepted image types.
PreviewResult<void> validate_content_type(std::optional<std::string_view> value, bool image);

inline constexpr std::size_t kPageLimit = 153600;
inline constexpr std::size_t kImageLimit = 1048576;

struct FetchedBody {
  Url final_url;
  std::string body;
};

// One GET with redirects followed by hand (at most five), every hop checked by validate_url and
// the resolver, the size limit applied as pages and images need. Runs on the blocking pool.
rt::Task<PreviewResult<FetchedBody>> fetch_bounded(Url url, std::size_t limit, bool image,
                                                   FetchOptions options = {});

// The whole preview of a page: its title, description and thumbnail (a thumbnail that fails is
// left out).
rt::Task<PreviewResult<FetchedLinkMetadata>> fetch_link_preview(Url url, FetchOptions options = {});

// Image bytes as a JPEG (quality 85) fitting 256 by 256; refuses images larger than 8192 on a
// side or 16000000 pixels from their header, before decoding.
base::Result<std::string> normalize_thumbnail(std::string_view bytes);

// ---- The page head ----

struct OpenGraphData {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> image;
  bool operator==(const OpenGraphData&) const = default;
};

// Title, description and image address from the head's Open Graph meta tags, the title tag as
// the fallback title; nothing without a title.
std::optional<OpenGraphData> parse_open_graph(std::string_view page);
// &lt; &gt; &quot; &#39;, numeric references that name a scalar value, then &amp; decoded.
std::string decode_entities(std::string_view text);
// White space collapsed to single spaces, at most 200 characters.
std::string clean_text(std::string_view text);
// Whether the text holds the end of a document head.
bool contains_head_end(std::string_view text);

// ---- Links of a text and received metadata ----

// The acceptable https URLs of a text, each once, at most `limit`.
std::vector<Url> extract_https_urls(std::string_view text, std::size_t limit);

enum class ReceivedLinkMetadataError { InvalidUrl, NotInBody, NotPublic };
// "invalid URL", "URL is not present in the message body", "URL is not a public destination".
std::string_view to_string(ReceivedLinkMetadataError error);

// Whether a received message's link metadata names one of the https links of its text; a sent
// message, or one without metadata, passes.
std::expected<void, ReceivedLinkMetadataError> validate_received_link_metadata(
    const tessarin_core::models::XmppMessage& message);

}  // namespace tessarin_proto::link_preview
