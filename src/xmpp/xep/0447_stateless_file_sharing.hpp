#pragma once

// XEP-0447: Stateless File Sharing, with XEP-0448: Encryption for Stateless File Sharing and
// the url-data source of XEP-0103: <file-sharing/> holding the file's metadata (XEP-0446
// <file/>) and its <sources/>, plain (<url-data target='...'/>) or encrypted
// (<encrypted cipher='...'> with <key/>, <iv/> and sources of its own).

#include <string_view>

namespace xmpp::xep::sfs {

inline constexpr std::string_view kNs = "urn:xmpp:sfs:0";
inline constexpr std::string_view kEsfsNs = "urn:xmpp:esfs:0";
inline constexpr std::string_view kUrlDataNs = "http://jabber.org/protocol/url-data";
// XEP-0446 <file/>, its XEP-0300 <hash/> and its XEP-0264 <thumbnail/>.
inline constexpr std::string_view kFileMetadataNs = "urn:xmpp:file:metadata:0";
inline constexpr std::string_view kHashesNs = "urn:xmpp:hashes:2";
inline constexpr std::string_view kThumbsNs = "urn:xmpp:thumbs:1";
// The cipher of XEP-0448 that the untagged AES-256-GCM form of an upload is.
inline constexpr std::string_view kAes256GcmNoPadding = "urn:xmpp:ciphers:aes-256-gcm-nopadding:0";

}  // namespace xmpp::xep::sfs
