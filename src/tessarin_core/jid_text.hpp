#pragma once

// Text helpers on JID strings, shared by every library. None of them validates or normalises.
// They stand at the top of the tessarin_core namespace, where callers name them
// (tessarin_core::bare_jid).

#include <string>
#include <string_view>

namespace tessarin_core {

// Everything before the first "/", or the whole text when there is none.
std::string bare_jid(std::string_view jid);
// Of the part before the first "/", everything after the last "@" (that whole part when there
// is no "@").
std::string jid_domain(std::string_view jid);
// Whether two room nicknames are the same: trimmed of Unicode white space, then equal byte for
// byte except for the case of ASCII letters.
bool nick_eq(std::string_view a, std::string_view b);

}  // namespace tessarin_core
