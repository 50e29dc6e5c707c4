/*
 * Scans a local part once from left to right and swaps each known escape for its character, so
 * what one escape yields is never read as the start of another: "\5c20" becomes "\20" and stays
 * so.
 */
#include "xmpp/xep/0106_jid_escaping.hpp"

#include <array>
#include <utility>

namespace xmpp::xep::jid_escaping {

namespace {

// The codes are compared exactly, so "\2F" in capitals is no escape.
constexpr std::array<std::pair<std::string_view, char>, 10> kJidEscapes{{{"20", ' '},
                                                                         {"22", '"'},
                                                                         {"26", '&'},
                                                                         {"27", '\''},
                                                                         {"2f", '/'},
                                                                         {"3a", ':'},
                                                                         {"3c", '<'},
                                                                         {"3e", '>'},
                                                                         {"40", '@'},
                                                                         {"5c", '\\'}}};

}  // namespace

std::optional<std::string> unescape_node(std::string_view node) {
  if (node.find('\\') == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    bool replaced = false;
    // An escape needs two characters after the backslash: in "a\2", i is 1 and 4 exceeds the size
    // 3, so the backslash is copied.
    if (node[i] == '\\' && i + 3 <= node.size()) {
      for (const auto& [code, character] : kJidEscapes) {
        if (node.substr(i + 1, 2) == code) {
          out.push_back(character);
          i += 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(node[i]);
  }
  // Tests the result, so a literal space at either end is refused like an escaped one.
  if (out.empty() || out.front() == ' ' || out.back() == ' ') return std::nullopt;
  return out;
}

}  // namespace xmpp::xep::jid_escaping
