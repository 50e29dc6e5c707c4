/*
 * Builds one URL from an http(s) address and binary key material by replacing both its scheme and
 * its fragment.
 */
#include "xmpp/xep/0454_omemo_media_sharing.hpp"

namespace xmpp::xep::omemo_media {

base::Result<std::string> build_aesgcm_url(std::string_view url, std::string_view iv,
                                           std::string_view key) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return base::fail("upload GET url is not http(s): " + std::string(url));
  }
  // Without a '#', find returns npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('#'));
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "aesgcm://" + std::string(rest) + "#";
  for (std::string_view bytes : {iv, key}) {
    // The unsigned type keeps bytes from 0x80 up from giving negative indexes; 0xab yields 10 and
    // 11, written "ab".
    for (unsigned char b : bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace xmpp::xep::omemo_media
