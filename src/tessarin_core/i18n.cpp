/*
 * Looks a message up with gettext and fills its placeholders in one scan from left to right, with
 * a flag for each argument already used.
 */
#include "tessarin_core/i18n.hpp"

#include <libintl.h>

#include <vector>

namespace tessarin_core::i18n {

std::string gettext_fmt(std::string_view msgid, const std::vector<std::string>& args) {
  const std::string id(msgid);
  // gettext returns its own argument when there is no translation, so `text` may point into `id`,
  // which has to live until the end.
  const std::string_view text = ::gettext(id.c_str());
  std::string out;
  out.reserve(text.size());
  std::vector<bool> filled(args.size(), false);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto percent = text.find('%', i);
    if (percent == std::string_view::npos) break;
    out.append(text.substr(i, percent - i));
    std::size_t digits = percent + 1;
    std::size_t number = 0;
    // Stopping once `number` passes the argument count keeps it from overflowing. With one
    // argument, `%123` stops at 12, and the later loop skips the 3.
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' &&
           number <= args.size()) {
      number = number * 10 + static_cast<std::size_t>(text[digits] - '0');
      ++digits;
    }
    // Placeholders are numbered from 1 without leading zeros.
    const bool placeholder = digits > percent + 1 && text[percent + 1] != '0';
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (placeholder && number >= 1 && number <= args.size() && !filled[number - 1]) {
      out += args[number - 1];
      filled[number - 1] = true;
    } else {
      out.append(text.substr(percent, digits - percent));
    }
    i = digits;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace tessarin_core::i18n
