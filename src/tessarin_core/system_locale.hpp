#pragma once

// The user's preferred locale as the environment tells it, and the language tag made of it.

#include <string>
#include <string_view>

namespace tessarin_core::system_locale {

// The first entry of LANGUAGE, else LC_ALL, else LC_MESSAGES, else LANG (each taken when set
// and not empty); empty text when none is.
std::string preferred_locale();

// A locale name as a language tag: cut at the first "." or "@", trimmed, every "_" replaced by
// "-" (en_US.UTF-8 gives en-US). "C" and "POSIX", in any ASCII case, give empty text.
std::string language_tag(std::string_view locale);

}  // namespace tessarin_core::system_locale
