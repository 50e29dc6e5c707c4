/*
 * Builds the request for an upload slot and reads the slot that answers it. Slot::parse checks
 * that both put and get exist, then their urls, and only then the headers, so the first missing
 * part decides the error. Header names go through one table shared with header_name.
 */
#include "xmpp/xep/0363_http_file_upload.hpp"

#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace xmpp::xep::http_upload {
namespace {

// Indexed by SlotHeader::Name in both directions, so the order must stay that of the enumerators.
constexpr std::array<std::string_view, 3> kSlotHeaderNames{"Authorization", "Cookie", "Expires"};

}  // namespace

Element Request::to_element() const {
  Element request("request", std::string(kNs));
  request.set_attr("filename", filename);
  request.set_attr("size", std::to_string(size));
  if (content_type) request.set_attr("content-type", *content_type);
  return request;
}

std::string_view header_name(SlotHeader::Name name) {
  return kSlotHeaderNames[static_cast<std::size_t>(name)];
}

base::Result<Slot> Slot::parse(const Element& slot) {
  if (!slot.is("slot", kNs)) return base::fail("not an upload slot element");
  const Element* put = slot.child("put", kNs);
  if (put == nullptr) return base::fail("upload slot without put");
  const Element* get = slot.child("get", kNs);
  if (get == nullptr) return base::fail("upload slot without get");
  auto put_url = put->attr("url");
  if (!put_url) return base::fail("upload slot put without url");
  auto get_url = get->attr("url");
  if (!get_url) return base::fail("upload slot get without url");
  Slot out{.put_url = std::string(*put_url), .get_url = std::string(*get_url)};
  for (const Element& header : put->children("header", kNs)) {
    auto name = header.attr("name");
    if (!name) return base::fail("upload slot header without name");
    std::optional<SlotHeader::Name> known;
    for (std::size_t i = 0; i < kSlotHeaderNames.size(); ++i) {
      if (base::equals_ignoring_ascii_case(*name, kSlotHeaderNames[i])) {
        // The index becomes the enumerator: cookie matches entry 1 and is stored as Name::Cookie.
        // The spelling received is not kept; header_name gives the table's.
        known = static_cast<SlotHeader::Name>(i);
      }
    }
    if (!known) return base::fail("upload slot header not allowed: " + std::string(*name));
    out.headers.push_back(SlotHeader{*known, header.text()});
  }
  return out;
}

}  // namespace xmpp::xep::http_upload
