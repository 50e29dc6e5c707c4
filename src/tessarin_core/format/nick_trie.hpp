#pragma once

// The room's nicks as one trie of their bytes, so that a text is searched for all of them in a
// single pass: at each position the walk goes only as deep as the text follows some nick, and
// positions whose byte begins no nick are passed over with one table read.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin_core::format {

class NickTrie {
 public:
  // A nick found in a text: its byte range, where an optional possessive ("'s" or "’s") after it
  // ends, and the nick's index in the list the trie was built from.
  struct Found {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t extent_end = 0;
    std::size_t nick = 0;
  };

  NickTrie() = default;
  // Non-empty nicks; a nick that another one repeats exactly is found under the first index.
  explicit NickTrie(const std::vector<std::string_view>& nicks);

  bool empty() const { return nodes_.size() <= 1; }

  // The first nick found at or after byte `from`, written to `found`: the leftmost position at
  // which a nick begins, and there the longest nick, as an alternation of the nicks from longest
  // to shortest matches. False when there is none. (The answer is written in place: built and
  // returned as a value it was read back before its stores had landed, which cost more than
  // the search.)
  bool find(std::string_view text, std::size_t from, Found& found) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The bytes after the edge into a node up to where it ends a nick or branches are its label,
  // compared as one run: a walk goes edge, label, edge, label.
  struct Node {
    std::uint32_t nick = kNone;
    // labels_[label, label + label_size)
    std::uint32_t label = 0;
    std::uint32_t label_size = 0;
    // The node's edges: edges_[edges, edges_end), in byte order.
    std::uint32_t edges = 0;
    std::uint32_t edges_end = 0;
  };
  struct Edge {
    unsigned char byte = 0;
    std::uint32_t next = 0;
  };

  // The trie as it is built: children by byte.
  struct GrowingTrieNode {
    std::map<unsigned char, std::uint32_t> children;
    std::uint32_t nick = kNone;
  };
  // Adds the node for the growing node `from` and those below it; returns its number.
  std::uint32_t compress(const std::vector<GrowingTrieNode>& growing, std::uint32_t from);
  // Whether the node's label stands in the text at `at`.
  bool label_matches(std::string_view text, std::size_t at, const Node& node) const;
  std::uint32_t child(std::uint32_t node, unsigned char byte) const;

  // Node 0 is the root; its edges are also in `first_`.
  std::vector<Node> nodes_{Node{}};
  std::vector<Edge> edges_;
  std::string labels_;
  // The root's child for each first byte (0: none, the root being node 0).
  std::array<std::uint32_t, 256> first_{};
};

}  // namespace tessarin_core::format
