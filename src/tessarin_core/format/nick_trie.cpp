/*
 * Builds a byte trie from a list of nicks and searches texts with it. The constructor first grows
 * a plain trie with one node per byte, then folds it into flat arrays of nodes, edges and labels,
 * which a search only reads. A search enters through the first-byte table, then alternates between
 * comparing a node's label and following an edge. Word boundaries are not tested here, so a nick
 * inside a longer word is found too.
 */
#include "tessarin_core/format/nick_trie.hpp"

namespace tessarin_core::format {
namespace {

// The length of the possessive ("'s", or "\u2019s" with the typographic apostrophe) at the
// start of the text, 0 when there is none; tested byte by byte, as it is after every match.
std::size_t nick_possessive_length(std::string_view rest) {
  if (rest.size() >= 2 && rest[0] == '\'' && rest[1] == 's') return 2;
  if (rest.size() >= 4 && rest[0] == '\xE2' && rest[1] == '\x80' && rest[2] == '\x99' &&
      rest[3] == 's') {
    return 4;
  }
  return 0;
}

}  // namespace

NickTrie::NickTrie(const std::vector<std::string_view>& nicks) {
  std::vector<GrowingTrieNode> growing(1);
  for (std::size_t index = 0; index < nicks.size(); ++index) {
    std::uint32_t node = 0;
    for (const char c : nicks[index]) {
      // The number offered is the current size, so a node must be appended exactly when the
      // insertion took place.
      const auto [child, added] = growing[node].children.try_emplace(
          static_cast<unsigned char>(c), static_cast<std::uint32_t>(growing.size()));
      node = child->second;
      if (added) growing.emplace_back();
    }
    // An empty nick leaves the walk at the root and is dropped.
    if (node != 0 && growing[node].nick == kNone) {
      growing[node].nick = static_cast<std::uint32_t>(index);
    }
  }
  for (const auto& [byte, child] : growing[0].children) first_[byte] = compress(growing, child);
}

std::uint32_t NickTrie::compress(const std::vector<GrowingTrieNode>& growing, std::uint32_t from) {
  // A chain of nodes that end no nick and branch nowhere becomes the label of one node.
  const auto label = static_cast<std::uint32_t>(labels_.size());
  // With the nicks Alice and Ali, the node under "A" gets the label "li" and ends Ali; its edge
  // "c" leads to a node labelled "e" that ends Alice.
  while (growing[from].nick == kNone && growing[from].children.size() == 1) {
    const auto& [byte, child] = *growing[from].children.begin();
    labels_ += static_cast<char>(byte);
    from = child;
  }
  const auto node = static_cast<std::uint32_t>(nodes_.size());
  const auto edges = static_cast<std::uint32_t>(edges_.size());
  const auto& children = growing[from].children;
  nodes_.push_back({growing[from].nick, label, static_cast<std::uint32_t>(labels_.size()) - label,
                    edges, edges + static_cast<std::uint32_t>(children.size())});
  // The node's edges side by side, in byte order; the nodes below come after them.
  edges_.resize(edges_.size() + children.size());
  // Edges are addressed by index, since the recursion below grows the list and may move it.
  std::uint32_t edge = edges;
  for (const auto& [byte, child] : children) {
    const std::uint32_t next = compress(growing, child);
    edges_[edge++] = {byte, next};
  }
  return node;
}

bool NickTrie::label_matches(std::string_view text, std::size_t at, const Node& node) const {
  // `at` must not exceed the text's size, or the unsigned subtraction would wrap.
  if (text.size() - at < node.label_size) return false;
  for (std::uint32_t k = 0; k < node.label_size; ++k) {
    if (text[at + k] != labels_[node.label + k]) return false;
  }
  return true;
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
    for (std::size_t i = start + 1; label_matches(text, i, nodes_[node]);) {
      const Node& at = nodes_[node];
      i += at.label_size;
      // A longer nick overwrites a shorter one, and a walk that breaks off keeps the last: in
      // "Alic", Ali is recorded with end 3, then the label "e" fails.
      if (at.nick != kNone) {
        nick = at.nick;
        end = i;
      }
      if (i == text.size()) break;
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) break;
      ++i;
    }
    if (nick == kNone) continue;
    found.start = start;
    found.end = end;
    found.extent_end = end + nick_possessive_length(text.substr(end));
    found.nick = nick;
    return true;
  }
  return false;
}

}  // namespace tessarin_core::format
