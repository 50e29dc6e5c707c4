#include "tessarin_core/format/nick_trie.hpp"

#include <algorithm>
#include <map>

namespace tessarin_core::format {
namespace {

// The typographic form of the possessive after a nick ("'s" is the other).
constexpr std::string_view kRightQuoteS = "\u2019s";

// The trie as it is built: children by byte.
struct GrowingTrieNode {
  std::map<unsigned char, std::uint32_t> children;
  std::uint32_t nick = UINT32_MAX;
};

}  // namespace

NickTrie::NickTrie(const std::vector<std::string_view>& nicks) {
  std::vector<GrowingTrieNode> growing(1);
  for (std::size_t index = 0; index < nicks.size(); ++index) {
    std::uint32_t node = 0;
    for (const char c : nicks[index]) {
      const auto [child, added] = growing[node].children.try_emplace(
          static_cast<unsigned char>(c), static_cast<std::uint32_t>(growing.size()));
      node = child->second;
      if (added) growing.emplace_back();
    }
    if (node != 0 && growing[node].nick == kNone) {
      growing[node].nick = static_cast<std::uint32_t>(index);
    }
  }
  // Each node's edges side by side, in byte order; the nodes keep their numbers.
  nodes_.resize(growing.size());
  for (std::size_t node = 0; node < growing.size(); ++node) {
    nodes_[node].nick = growing[node].nick;
    nodes_[node].edges = static_cast<std::uint32_t>(edges_.size());
    for (const auto& [byte, child] : growing[node].children) edges_.push_back({byte, child});
    nodes_[node].edges_end = static_cast<std::uint32_t>(edges_.size());
  }
  for (const auto& [byte, child] : growing[0].children) first_[byte] = child;
}

std::uint32_t NickTrie::child(std::uint32_t node, unsigned char byte) const {
  const Node& from = nodes_[node];
  for (std::uint32_t edge = from.edges; edge < from.edges_end; ++edge) {
    if (edges_[edge].byte == byte) return edges_[edge].next;
    if (edges_[edge].byte > byte) break;
  }
  return kNone;
}

bool NickTrie::find(std::string_view text, std::size_t from, Found& found) const {
  for (std::size_t start = from; start < text.size(); ++start) {
    std::uint32_t node = first_[static_cast<unsigned char>(text[start])];
    if (node == 0) continue;
    std::uint32_t nick = kNone;
    std::size_t end = 0;
    for (std::size_t i = start + 1;; ++i) {
      if (nodes_[node].nick != kNone) {
        nick = nodes_[node].nick;
        end = i;
      }
      if (i == text.size()) break;
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) break;
    }
    if (nick == kNone) continue;
    std::size_t extent_end = end;
    const auto rest = text.substr(end);
    if (rest.size() >= 2 && rest[0] == '\'' && rest[1] == 's') {
      extent_end += 2;
    } else if (rest.starts_with(kRightQuoteS)) {
      extent_end += kRightQuoteS.size();
    }
    found.start = start;
    found.end = end;
    found.extent_end = extent_end;
    found.nick = nick;
    return true;
  }
  return false;
}

}  // namespace tessarin_core::format
