// The URL parser of tessarin_proto::link_preview: libcurl's URL API, which reads the numeric
// and short IPv4 forms (2130706433, 0x7f.1) as dotted quads, keeps IPv6 hosts in brackets and
// writes an empty path as "/".

#include <curl/curl.h>

#include <memory>

#include "tessarin_proto/link_preview.hpp"

namespace tessarin_proto::link_preview {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, UrlDeleter>;

// The part as the parser writes it, or nothing when the URL has none.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

base::Result<Url> from_handle(CURLU* u, auto make) {
  auto text = part(u, CURLUPART_URL);
  auto scheme = part(u, CURLUPART_SCHEME);
  auto host = part(u, CURLUPART_HOST);
  auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!text || !scheme || !host) return base::fail("not an absolute URL with a host");
  unsigned long port_number = port ? std::strtoul(port->c_str(), nullptr, 10) : 0;
  return make(std::move(*text), std::move(*scheme), part(u, CURLUPART_USER).value_or(""),
              std::move(*host), part(u, CURLUPART_PASSWORD).has_value(),
              static_cast<std::uint16_t>(port_number));
}

}  // namespace

base::Result<Url> Url::parse(std::string_view text) {
  Handle u(curl_url());
  if (!u) return base::fail("out of memory");
  const std::string copy(text);
  // Only URLs with a scheme of their own; non-ASCII hosts and paths are percent-encoded.
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return base::fail("invalid URL");
  }
  return from_handle(u.get(), [](std::string t, std::string s, std::string user, std::string h,
                                 bool password, std::uint16_t port) {
    Url url;
    url.text_ = std::move(t);
    url.scheme_ = std::move(s);
    url.user_ = std::move(user);
    url.host_ = std::move(h);
    url.has_password_ = password;
    url.port_ = port;
    return url;
  });
}

base::Result<Url> Url::join(std::string_view reference) const {
  Handle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text_.c_str(), 0) != CURLUE_OK) {
    return base::fail("invalid base URL");
  }
  const std::string copy(reference);
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return base::fail("invalid URL");
  }
  auto text = part(u.get(), CURLUPART_URL);
  if (!text) return base::fail("invalid URL");
  return parse(*text);
}

}  // namespace tessarin_proto::link_preview
