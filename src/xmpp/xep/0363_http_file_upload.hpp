#pragma once

// XEP-0363: HTTP File Upload (sections 4 and 5): the slot request and the slot that answers it,
// a PUT URL with the headers the client must send and a GET URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::http_upload {

inline constexpr std::string_view kNs = "urn:xmpp:http:upload:0";

// <request filename size content-type?/>.
struct Request {
  std::string filename;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;

  Element to_element() const;
  bool operator==(const Request&) const = default;
};

// One <header/> of the PUT. Only the three names section 5 allows are read.
struct SlotHeader {
  enum class Name : std::uint8_t { Authorization, Cookie, Expires };
  Name name = Name::Authorization;
  std::string value;

  bool operator==(const SlotHeader&) const = default;
};

// "Authorization", "Cookie" or "Expires".
std::string_view header_name(SlotHeader::Name name);

struct Slot {
  std::string put_url;
  // In document order.
  std::vector<SlotHeader> headers;
  std::string get_url;

  // Reads <slot/>: <put url/> with its <header name/> children and <get url/>. A header name is
  // compared without regard to case; any name but the three refuses the whole slot, as do a
  // missing <put/>, <get/> or url.
  static base::Result<Slot> parse(const Element& slot);

  bool operator==(const Slot&) const = default;
};

}  // namespace xmpp::xep::http_upload
