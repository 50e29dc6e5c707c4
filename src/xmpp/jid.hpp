#pragma once

// XMPP addresses (RFC 7622): [node "@"] domain ["/" resource].
//
// Every part is prepared on parsing (node: nodeprep, domain: nameprep, resource: resourceprep),
// must not be empty when its separator is present, and is at most 1023 bytes once prepared. The
// text form is the normalised one, and equality, ordering and hashing all work on it.
//
// `Jid` is any address, `BareJid` one without resource and `FullJid` one with a resource; the
// latter two convert implicitly to `const Jid&`.

#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace xmpp {

class BareJid;
class FullJid;

class Jid {
 public:
  static constexpr std::size_t kMaxPartBytes = 1023;
  // A part given with more bytes than this is refused before it is prepared: preparation can
  // take time quadratic in the input, and no mapping shrinks a part worth keeping that much.
  static constexpr std::size_t kMaxPartInputBytes = 4 * kMaxPartBytes;

  // Parses and normalises a bare or full JID.
  static base::Result<Jid> parse(std::string_view text);
  // Builds a JID from its parts, each prepared as when parsing. An empty node or resource means
  // the JID has none.
  static base::Result<Jid> from_parts(std::string_view node, std::string_view domain,
                                      std::string_view resource = {});

  // The node (local part); empty when there is none.
  std::string_view node() const { return std::string_view(text_).substr(0, node_len_); }
  std::string_view domain() const;
  // The resource; empty when there is none.
  std::string_view resource() const;
  bool has_node() const { return node_len_ != 0; }
  bool is_full() const { return resource_pos_ != text_.size(); }
  bool is_bare() const { return !is_full(); }

  // The normalised text form.
  const std::string& str() const { return text_; }

  // The address without its resource.
  BareJid to_bare() const;
  // This address as a full JID; fails when it has no resource.
  base::Result<FullJid> to_full() const;

  friend bool operator==(const Jid& a, const Jid& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Jid& a, const Jid& b) {
    return a.text_ <=> b.text_;
  }

 private:
  Jid() = default;

  std::string text_;
  // Bytes of the node; the domain starts after the "@" that follows it.
  std::size_t node_len_ = 0;
  // Where the resource starts (after its "/"), or text_.size() when there is none.
  std::size_t resource_pos_ = 0;
};

// A JID without resource.
class BareJid {
 public:
  // Parses a bare JID; a JID with a resource is an error.
  static base::Result<BareJid> parse(std::string_view text);
  static base::Result<BareJid> from_parts(std::string_view node, std::string_view domain);

  std::string_view node() const { return jid_.node(); }
  std::string_view domain() const { return jid_.domain(); }
  bool has_node() const { return jid_.has_node(); }
  const std::string& str() const { return jid_.str(); }
  const Jid& jid() const { return jid_; }
  operator const Jid&() const { return jid_; }

  // The full JID of this address with `resource` (resourceprep applies).
  base::Result<FullJid> with_resource(std::string_view resource) const;

  friend bool operator==(const BareJid&, const BareJid&) = default;
  friend std::strong_ordering operator<=>(const BareJid&, const BareJid&) = default;

 private:
  friend class Jid;
  explicit BareJid(Jid jid) : jid_(std::move(jid)) {}
  Jid jid_;
};

// A JID with a resource.
class FullJid {
 public:
  // Parses a full JID; a JID without resource is an error.
  static base::Result<FullJid> parse(std::string_view text);

  std::string_view node() const { return jid_.node(); }
  std::string_view domain() const { return jid_.domain(); }
  std::string_view resource() const { return jid_.resource(); }
  bool has_node() const { return jid_.has_node(); }
  const std::string& str() const { return jid_.str(); }
  const Jid& jid() const { return jid_; }
  operator const Jid&() const { return jid_; }

  BareJid to_bare() const { return jid_.to_bare(); }

  friend bool operator==(const FullJid&, const FullJid&) = default;
  friend std::strong_ordering operator<=>(const FullJid&, const FullJid&) = default;

 private:
  friend class Jid;
  explicit FullJid(Jid jid) : jid_(std::move(jid)) {}
  Jid jid_;
};

// The normalised text, for test output and streams.
std::ostream& operator<<(std::ostream& out, const Jid& jid);
std::ostream& operator<<(std::ostream& out, const BareJid& jid);
std::ostream& operator<<(std::ostream& out, const FullJid& jid);

}  // namespace xmpp

namespace xmpp::detail {
struct JidHash {
  template <class J>
  std::size_t operator()(const J& jid) const noexcept {
    return std::hash<std::string>()(jid.str());
  }
};
}  // namespace xmpp::detail

template <>
struct std::hash<xmpp::Jid> : xmpp::detail::JidHash {};
template <>
struct std::hash<xmpp::BareJid> : xmpp::detail::JidHash {};
template <>
struct std::hash<xmpp::FullJid> : xmpp::detail::JidHash {};
