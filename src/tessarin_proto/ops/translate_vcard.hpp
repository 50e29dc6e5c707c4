#pragma once

// The languages a contact's vCard (XEP-0292, vCard4 over XMPP) declares. Part of
// tessarin_proto::ops::translate.

#include <string>
#include <string_view>
#include <vector>

#include "xmpp/element.hpp"

namespace tessarin_proto::ops::translate {

inline constexpr std::string_view kVcard4Ns = "urn:ietf:params:xml:ns:vcard-4.0";

// The trimmed language tags of the <lang/> items of every <vcard/> among `payloads`, most
// preferred first (by their <pref/> parameter; items without one last; ties in document
// order). Neither lower-cased nor de-duplicated.
std::vector<std::string> vcard_lang_items(const std::vector<xmpp::Element>& payloads);

// The same over the items of a publish-subscribe items result (a fetched vCard); empty for any
// other element.
std::vector<std::string> vcard_languages(const xmpp::Element& pubsub);

}  // namespace tessarin_proto::ops::translate
