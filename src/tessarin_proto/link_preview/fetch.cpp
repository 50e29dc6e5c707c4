// The fetcher of tessarin_proto::link_preview: libcurl easy requests on the blocking pool, one
// per hop, each connecting only to the addresses the resolver checked (pinned, no second
// lookup, no proxy) and checking the address again when the socket opens.

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "tessarin_proto/link_preview.hpp"

namespace tessarin_proto::link_preview {

namespace {

using Kind = LinkPreviewError::Kind;

// Milliseconds for one request as a whole, from connecting to the last body byte. Each hop starts
// a new request with a fresh allowance, so a chain of six can take about 30 seconds, plus the name
// lookups made before curl starts.
constexpr long kTimeoutMs = 5000;
// Counts redirects, not requests: hops 0 to 5 make six requests, and a redirect answer on hop 5 is
// an error.
constexpr int kMaxRedirects = 5;

LinkPreviewError response_error(std::string reason) {
  return {Kind::InvalidResponse, std::move(reason)};
}

// Tab and 0x20 to 0x7E pass; 0x01 or a byte of a multi-byte character fails the whole value. An
// empty value passes.
bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    return c == '\t' ||
           (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
  });
}

// The result is a view into `text`. Line ends are cut only at the back, because curl hands over a
// header line with its CR LF still attached.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What one request gives back: the status, the headers of the final response and the body read.
struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // An image grew past the limit while it was read.
  bool too_large = false;

  // The first header of that name wins, whatever its letter case. The view points into `headers`,
  // so it must not be used after the Response is moved or destroyed.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (base::equals_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
  }
};

// The check of status and headers that comes before the body, in the order its failures are
// reported: a redirect (no failure here), a status other than 200, the Content-Type, and for an
// image an announced length past the limit.
std::optional<LinkPreviewError> judge_head(const Response& r, std::size_t limit, bool image) {
  // A 302 gives an error here as well. In on_body that merely ends the reading of a redirect's
  // body; fetch_bounded deals with 3xx before it calls this function, so a followed redirect is
  // not reported as a failure.
  if (r.status != 200) return response_error("HTTP status is not 200");
  if (auto type = validate_content_type(r.header("Content-Type"), image); !type)
    return type.error();
  if (image) {
    auto length = r.header("Content-Length");
    if (length && is_visible_ascii(*length)) {
      unsigned long long announced = 0;
      // Only a value that is a number to its last character counts. With a limit of 1048576,
      // "1048577" is refused before the body is read, while "12 x", a number too big for the type
      // or a missing header leaves the decision to the byte count in on_body.
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (ec == std::errc() && end == length->data() + length->size() && announced > limit) {
        return response_error("body is too large");
      }
    }
  }
  return std::nullopt;
}

// The state the curl callbacks share for one request.
struct Exchange {
  CURL* curl = nullptr;
  const PublicDnsResolver* resolver = nullptr;
  Response response;
  std::size_t limit = 0;
  bool image = false;
  // The head is judged once, at the first body chunk. A response without a body leaves this false,
  // which is one reason why fetch_bounded judges the head again.
  bool judged = false;
  // Set when reading stopped on purpose; curl then reports a write error.
  bool stopped = false;
};

// Called by curl once per header line, status lines and the blank last line included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new header block, for example a 200 after a 100 Continue. Without the
    // clearing, header() would find values of the earlier block first.
    ex.response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim_ascii(line.substr(colon + 1))));
  }
  // curl aborts the transfer when a callback returns anything but the full size, so ignored lines
  // are reported as taken too.
  return size * count;
}

// Reads chunk by chunk once the head allows it: an image fails past the limit; a page stops at
// the end of its head or at the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (!ex.judged) {
    ex.judged = true;
    // request_blocking stores the status only after the transfer, so it has to be asked for here
    // before the head can be judged.
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &ex.response.status);
    // The error itself is dropped. fetch_bounded works it out again from the same status and
    // headers, so only the fact of stopping needs to be kept.
    if (judge_head(ex.response, ex.limit, ex.image)) {
      ex.stopped = true;
      return 0;
    }
  }
  // The chunk is added before the size is tested, so the body can pass the limit by part of a
  // chunk. fetch_bounded cuts a page back to size.
  ex.response.body.append(data, n);
  if (ex.image) {
    // An image of exactly `limit` bytes is accepted; one byte more fails.
    if (ex.response.body.size() <= ex.limit) return n;
    ex.response.too_large = true;
  } else if (ex.response.body.size() < ex.limit &&
             !contains_head_end(base::to_valid_utf8(ex.response.body))) {
    // More is wanted: the page is below its limit and its head has not ended. The search covers
    // all text so far, not just the new chunk, so an end tag split between two chunks is still
    // found.
    return n;
  }
  ex.stopped = true;
  return 0;
}

// Curl calls this with the address it is about to connect to, so the guard judges the real target
// and not only the list that was pinned. CURL_SOCKET_BAD makes the connection attempt fail, and
// the request then ends as a Request error.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto& ex = *static_cast<const Exchange*>(user);
  IpAddress ip;
  if (address->family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr,
                4);
  } else if (address->family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr,
                16);
  } else {
    // The guard can judge only IPv4 and IPv6, so another family is refused.
    return CURL_SOCKET_BAD;
  }
  if (ex.resolver->refuses(ip)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One GET of `url` (already validated) with its addresses pinned. Blocking.
PreviewResult<Response> request_blocking(const Url& url, std::size_t limit, bool image,
                                         const FetchOptions& options) {
  // The static runs curl's global set-up once, and pool threads that arrive together wait for it.
  // A failure is remembered, so later requests fail as well.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::unexpected(LinkPreviewError{Kind::Request, "curl did not start"});
  PublicDnsResolver resolver(options);
  // curl keeps a pointer to this list and does not copy it. Declared before `curl`, it is
  // destroyed after the handle.
  std::unique_ptr<curl_slist, ListDeleter> pinned;
  std::string_view host = url.host();
  // An address literal needs no lookup and no pin; validate_url has judged it already and
  // on_open_socket judges it again. The brackets of an IPv6 host are cut off because the address
  // parser does not take them.
  const bool literal =
      IpAddress::parse(host.starts_with('[') ? host.substr(1, host.size() - 2) : host).has_value();
  if (!literal) {
    auto addresses = resolver.resolve(url.host());
    if (!addresses) {
      return std::unexpected(LinkPreviewError{Kind::Request, addresses.error().to_string()});
    }
    std::string entry = url.host() + ":" + std::to_string(url.port()) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      const auto& a = (*addresses)[i];
      if (i != 0) entry += ",";
      entry += a.v6 ? "[" + a.str() + "]" : a.str();
    }
    pinned.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(LinkPreviewError{Kind::Request, "curl did not start"});
  CURL* c = curl.get();
  // The callbacks get the address of this object, so it has to stay in place until
  // curl_easy_perform returns.
  Exchange ex{.curl = c, .resolver = &resolver, .limit = limit, .image = image};
  curl_easy_setopt(c, CURLOPT_URL, url.str().c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect followed by curl itself would go round validate_url and the resolver; fetch_bounded
  // follows them instead.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  // Keeps curl from using signals for its time-outs, which do not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The asterisk matches all hosts, so a proxy named in the environment is not used. Through a
  // proxy, the proxy would look up the name, and on_open_socket would see the proxy's address
  // instead of the destination's.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (pinned) curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  // Asked for again because on_body, which also stores it, does not run for a response without a
  // body, such as a bare 302.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  // A write error with `stopped` set is the normal end of a page whose head is complete, so it
  // counts as success. Any other code is a failure of the request.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped)) {
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return std::unexpected(LinkPreviewError{Kind::Request, std::move(text)});
  }
  return std::move(ex.response);
}

}  // namespace

PreviewResult<void> validate_content_type(std::optional<std::string_view> value, bool image) {
  if (!value || !is_visible_ascii(*value))
    return std::unexpected(response_error("unsupported Content-Type"));
  // Parameters are cut off and the rest is compared in lower case: "Text/HTML; charset=UTF-8"
  // becomes "text/html". Without a semicolon, find gives npos and the whole value is kept.
  std::string type(trim_ascii(value->substr(0, value->find(';'))));
  for (char& ch : type) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 2> kPages{"text/html", "application/xhtml+xml"};
  static constexpr std::array<std::string_view, 7> kImages{
      "image/jpeg", "image/png",    "image/gif", "image/webp",
      "image/bmp",  "image/x-icon", "image/tiff"};
  const bool ok = image ? std::ranges::find(kImages, type) != kImages.end()
                        : std::ranges::find(kPages, type) != kPages.end();
  if (!ok) return std::unexpected(response_error("unsupported Content-Type"));
  return {};
}

// `url` and `options` are taken by value so that the coroutine frame owns them while it is
// suspended.
rt::Task<PreviewResult<FetchedBody>> fetch_bounded(Url url, std::size_t limit, bool image,
                                                   FetchOptions options) {
  for (int hop = 0;; ++hop) {
    // Stands inside the loop so that a redirect target meets the same rules as the first URL: a
    // Location of http or of a private address literal ends here on the next round.
    if (auto valid = validate_url(url); !valid) co_return std::unexpected(valid.error());
    // Captures by reference. The coroutine waits for the job before it changes `url` or leaves the
    // loop, so the references hold while the job runs.
    auto job = [&url, limit, image, &options] {
      return request_blocking(url, limit, image, options);
    };
    auto request = rt::spawn_blocking(std::move(job));
    PreviewResult<Response> response = co_await std::move(request);
    if (!response) co_return std::unexpected(response.error());
    // The whole range counts as a redirect, so a 304 without a Location is an error too.
    if (response->status >= 300 && response->status <= 399) {
      if (hop == kMaxRedirects) co_return std::unexpected(response_error("too many redirects"));
      auto location = response->header("Location");
      if (!location || !is_visible_ascii(*location)) {
        co_return std::unexpected(response_error("redirect without Location"));
      }
      auto next = url.join(*location);
      if (!next) co_return std::unexpected(LinkPreviewError{Kind::InvalidUrl, {}});
      url = std::move(*next);
      continue;
    }
    // Gives the reason for a stop made in on_body, and is the first judgement of a response that
    // had no body.
    if (auto error = judge_head(*response, limit, image)) co_return std::unexpected(*error);
    if (response->too_large) co_return std::unexpected(response_error("body is too large"));
    // Only a page can be over the limit here, since an oversized image has returned just above.
    if (response->body.size() > limit) response->body.resize(limit);
    // The URL is that of the last hop, not the one first asked for.
    co_return FetchedBody{std::move(url), std::move(response->body)};
  }
}

}  // namespace tessarin_proto::link_preview
