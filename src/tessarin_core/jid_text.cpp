/*
 * Cuts JID strings at `/` and `@` and compares nicknames, working on views and copying only the
 * results.
 */
#include "tessarin_core/jid_text.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tessarin_core {

std::string bare_jid(std::string_view jid) {
  return std::string(jid.substr(0, jid.find('/')));
}

std::string jid_domain(std::string_view jid) {
  // The resource goes first, so that an `@` in it is not taken for the separator: `a@b/r@x` gives
  // `b`.
  auto address = jid.substr(0, jid.find('/'));
  auto at = address.rfind('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

bool nick_eq(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(base::trim_white_space(a), base::trim_white_space(b),
                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tessarin_core
