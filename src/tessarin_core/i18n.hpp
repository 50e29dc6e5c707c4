#pragma once

// Translated texts: message ids looked up in the process's gettext text domain, with numbered
// placeholders filled.

#include <string>
#include <string_view>
#include <vector>

namespace tessarin_core::i18n {

// The translation of the message id (the id itself when there is none), with each placeholder
// %N (N = 1, 2, ...) replaced by argument N. One pass over the translated text: argument texts
// are never read for placeholders, %10 is placeholder 10, only the first occurrence of a
// placeholder is filled, and placeholders without an argument stay as they are.
std::string gettext_fmt(std::string_view msgid, const std::vector<std::string>& args = {});

}  // namespace tessarin_core::i18n
