#pragma once

// XEP-0454: OMEMO Media Sharing: the aesgcm:// URL that carries an encrypted file's address
// together with its IV and key.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace xmpp::xep::omemo_media {

// "aesgcm://", the URL without its "https://" or "http://" scheme and without any fragment,
// "#", the IV and then the key in lower-case hexadecimal. Fails for any other scheme.
base::Result<std::string> build_aesgcm_url(std::string_view url, std::string_view iv,
                                           std::string_view key);

}  // namespace xmpp::xep::omemo_media
