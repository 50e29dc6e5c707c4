/*
 * Reads an out-of-band element into a URL, which it requires and trims, and a description that may
 * be missing.
 */
#include "xmpp/xep/0066_out_of_band_data.hpp"

#include "base/utf8.hpp"

namespace xmpp::xep::oob {

base::Result<Oob> Oob::parse(const Element& x) {
  if (!x.is("x", kNs)) return base::fail("not an out-of-band element");
  auto url = x.child_text("url", kNs);
  if (!url) return base::fail("out-of-band element without url");
  return Oob{std::string(base::trim_white_space(*url)), x.child_text("desc", kNs)};
}

}  // namespace xmpp::xep::oob
