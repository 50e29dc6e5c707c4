#pragma once

// Translations of a message on the wire: the language reduction shared by body languages and
// translation descriptors, the descriptor of a stored translation, and the fastening elements
// that attach a translation to a message already sent. The descriptors are read with
// xmpp::xep::langtrans::parse and parse_fastened.

#include <string>
#include <string_view>

#include "tessarin_core/models.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0171_language_translation.hpp"

namespace tessarin_proto::langtrans {

using xmpp::xep::langtrans::parse;
using xmpp::xep::langtrans::parse_fastened;

// The language reduced to its primary subtag: Unicode white space trimmed at both ends, the
// part before the first "-" or "_", in lower case by the full Unicode mappings ("PT-br" and
// " pt_BR " give "pt").
std::string reduce_language(std::string_view lang);

// The descriptor of a stored translation: the reduced language as the destination (written even
// when empty), the reduced source language and the engine (unchanged) when not empty, and
// "reviewed" only when true.
xmpp::xep::langtrans::Translation descriptor(const tessarin_core::models::MessageTranslation& t);

// <apply-to id> holding an <x/> with the translation's one descriptor and <external name='body'/>.
xmpp::Element serialize_fastened(std::string target_id,
                                 const tessarin_core::models::MessageTranslation& t);
// <apply-to id shell='true'/>, the outer mark of a fastening sent inside an encrypted payload.
xmpp::Element serialize_fasten_shell(std::string target_id);

}  // namespace tessarin_proto::langtrans
