/*
 * Maps the photo child to optional bytes, keeping a missing child and an empty one apart in both
 * directions.
 */
#include "xmpp/xep/0153_vcard_update.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace xmpp::xep::vcard_update {

base::Result<VcardUpdate> VcardUpdate::parse(const Element& x) {
  if (!x.is("x", kNs)) return base::fail("not a vcard-temp update element");
  VcardUpdate update;
  const Element* photo = x.child("photo", kNs);
  if (!photo) return update;
  std::string text = photo->text();
  // hex is just a view, so text has to live until the decoding is done.
  std::string_view hex = base::trim_white_space(text);
  auto bytes = base::hex::decode(hex);
  if (!bytes) return base::fail("vcard photo hash is not hexadecimal");
  update.photo = std::move(*bytes);
  return update;
}

Element VcardUpdate::to_element() const {
  Element out("x", std::string(kNs));
  // Present but empty bytes still write a photo child.
  if (photo) out.append(Element("photo", std::string(kNs)).append_text(base::hex::encode(*photo)));
  return out;
}

}  // namespace xmpp::xep::vcard_update
