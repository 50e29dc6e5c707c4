#pragma once

// XEP-0106: JID Escaping (section 4.3, unescaping): the ten escape sequences of a local part
// ("\20" space, "\22" ", "\26" &, "\27" ', "\2f" /, "\3a" :, "\3c" <, "\3e" >, "\40" @,
// "\5c" \) turned back into their characters for display. A backslash followed by anything
// else stays as it is.

#include <optional>
#include <string>
#include <string_view>

namespace xmpp::xep::jid_escaping {

// The unescaped local part; nothing when it has no backslash (no change needed) or when the
// unescaped form would begin or end with a space.
std::optional<std::string> unescape_node(std::string_view node);

}  // namespace xmpp::xep::jid_escaping
