#include "xmpp/jid.hpp"

#include <arpa/inet.h>
#include <idna.h>
#include <stringprep.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace xmpp {
namespace {

enum class Part { Node, Domain, Resource };

bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether the part's profile would give it back unchanged and accept it, so that the
// normaliser need not run: ASCII that no profile maps (no upper case in a node or domain) and
// that none prohibits. Stored and received JIDs are nearly always already in this form.
bool is_prepared_ascii(std::string_view part, Part kind) {
  if (part.empty() || part.size() > Jid::kMaxPartBytes) return false;
  switch (kind) {
    case Part::Node:
      return std::ranges::all_of(part, [](char c) {
        return c > ' ' && c < 0x7f && !(c >= 'A' && c <= 'Z') &&
               std::string_view("\"&'/:<>@").find(c) == std::string_view::npos;
      });
    case Part::Domain: {
      // Host name labels: letters, digits and inner hyphens, 1 to 63 bytes each.
      std::size_t label = 0;
      for (std::size_t i = 0; i <= part.size(); ++i) {
        if (i == part.size() || part[i] == '.') {
          if (label == 0 || label > 63 || part[i - 1] == '-' || part[i - label] == '-') {
            return false;
          }
          label = 0;
        } else if (is_lower_alnum(part[i]) || part[i] == '-') {
          ++label;
        } else {
          return false;
        }
      }
      return true;
    }
    case Part::Resource:
      return std::ranges::all_of(part, [](char c) { return c >= ' ' && c < 0x7f; });
  }
  return false;
}

// Runs one stringprep profile over a part. The prepared part must not be empty (every code point
// may map to nothing) and must fit the length limit.
base::Result<std::string> prepare(std::string_view part, std::string_view what,
                                  const Stringprep_profile* profile) {
  if (part.empty()) return base::fail(fmt::format("JID {} is empty", what));
  if (part.size() > Jid::kMaxPartInputBytes) {
    return base::fail(fmt::format("JID {} is longer than {} bytes", what, Jid::kMaxPartBytes));
  }
  // stringprep works on C strings: an embedded NUL would silently cut the part short.
  if (part.find('\0') != std::string_view::npos) {
    return base::fail(fmt::format("JID {} contains a prohibited code point", what));
  }
  std::string buffer(std::max(part.size(), Jid::kMaxPartBytes) + 1, '\0');
  part.copy(buffer.data(), part.size());
  int rc = stringprep(buffer.data(), buffer.size(), Stringprep_profile_flags(0), profile);
  if (rc == STRINGPREP_TOO_SMALL_BUFFER) {
    return base::fail(fmt::format("JID {} is longer than {} bytes", what, Jid::kMaxPartBytes));
  }
  if (rc != STRINGPREP_OK) {
    return base::fail(
        fmt::format("JID {}: {}", what, stringprep_strerror(static_cast<Stringprep_rc>(rc))));
  }
  buffer.resize(std::strlen(buffer.c_str()));
  if (buffer.empty()) return base::fail(fmt::format("JID {} is empty", what));
  if (buffer.size() > Jid::kMaxPartBytes) {
    return base::fail(fmt::format("JID {} is longer than {} bytes", what, Jid::kMaxPartBytes));
  }
  return buffer;
}

// An IPv6 literal "[...]", written back in its canonical form.
base::Result<std::string> prepare_ip_literal(std::string_view domain) {
  if (domain.size() < 2 || domain.back() != ']') {
    return base::fail("JID domain is not a valid IP literal");
  }
  std::string inner(domain.substr(1, domain.size() - 2));
  in6_addr address;
  char canonical[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, inner.c_str(), &address) != 1 ||
      inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr) {
    return base::fail("JID domain is not a valid IP literal");
  }
  return fmt::format("[{}]", canonical);
}

base::Result<std::string> prepare_domain(std::string_view domain) {
  // A final label separator does not change the address.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.starts_with('[')) return prepare_ip_literal(domain);
  if (is_prepared_ascii(domain, Part::Domain)) return std::string(domain);
  auto prepared = prepare(domain, "domain", stringprep_nameprep);
  if (!prepared) return prepared;
  // A domain must be a host name: it must convert to ASCII labels of letters, digits and
  // hyphens, none empty or longer than 63 bytes.
  char* ascii = nullptr;
  int rc = idna_to_ascii_8z(prepared->c_str(), &ascii,
                            IDNA_ALLOW_UNASSIGNED | IDNA_USE_STD3_ASCII_RULES);
  std::free(ascii);
  if (rc != IDNA_SUCCESS || prepared->ends_with('.')) {
    return base::fail("JID domain is not a valid host name");
  }
  return prepared;
}

}  // namespace

base::Result<Jid> Jid::from_parts(std::string_view node, std::string_view domain,
                                  std::string_view resource) {
  if (!base::is_valid_utf8(node) || !base::is_valid_utf8(domain) ||
      !base::is_valid_utf8(resource)) {
    return base::fail("JID is not valid UTF-8");
  }
  Jid jid;
  // Sized once for the common case, in which every part is already prepared.
  jid.text_.reserve(node.size() + domain.size() + resource.size() + 2);
  if (is_prepared_ascii(node, Part::Node)) {
    jid.text_ = node;
    jid.node_len_ = node.size();
    jid.text_ += '@';
  } else if (!node.empty()) {
    auto prepared = prepare(node, "node", stringprep_xmpp_nodeprep);
    if (!prepared) return prepared.error();
    jid.text_ = std::move(*prepared);
    jid.node_len_ = jid.text_.size();
    jid.text_ += '@';
  }
  auto prepared_domain = prepare_domain(domain);
  if (!prepared_domain) return prepared_domain.error();
  jid.text_ += *prepared_domain;
  jid.resource_pos_ = jid.text_.size();
  if (is_prepared_ascii(resource, Part::Resource)) {
    jid.text_ += '/';
    jid.resource_pos_ = jid.text_.size();
    jid.text_ += resource;
  } else if (!resource.empty()) {
    auto prepared = prepare(resource, "resource", stringprep_xmpp_resourceprep);
    if (!prepared) return prepared.error();
    jid.text_ += '/';
    jid.resource_pos_ = jid.text_.size();
    jid.text_ += *prepared;
  }
  return jid;
}

base::Result<Jid> Jid::parse(std::string_view text) {
  if (text.empty()) return base::fail("JID is empty");
  // The resource runs from the first slash to the end; the node is what comes before the first
  // "@" ahead of that slash. A separator with nothing after it is an error, not an absent part.
  auto slash = text.find('/');
  auto address = text.substr(0, slash);
  if (slash != std::string_view::npos && slash + 1 == text.size()) {
    return base::fail("JID resource is empty");
  }
  auto at = address.find('@');
  if (at == 0) return base::fail("JID node is empty");
  auto node = at == std::string_view::npos ? std::string_view() : address.substr(0, at);
  auto domain = at == std::string_view::npos ? address : address.substr(at + 1);
  if (domain.empty()) return base::fail("JID domain is empty");
  auto resource = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  return from_parts(node, domain, resource);
}

std::string_view Jid::domain() const {
  auto start = has_node() ? node_len_ + 1 : 0;
  auto end = is_full() ? resource_pos_ - 1 : text_.size();
  return std::string_view(text_).substr(start, end - start);
}

std::string_view Jid::resource() const {
  return std::string_view(text_).substr(resource_pos_);
}

BareJid Jid::to_bare() const {
  if (is_bare()) return BareJid(*this);
  Jid bare;
  bare.text_ = text_.substr(0, resource_pos_ - 1);
  bare.node_len_ = node_len_;
  bare.resource_pos_ = bare.text_.size();
  return BareJid(std::move(bare));
}

base::Result<FullJid> Jid::to_full() const {
  if (is_bare()) return base::fail("JID has no resource");
  return FullJid(*this);
}

base::Result<BareJid> BareJid::parse(std::string_view text) {
  auto jid = Jid::parse(text);
  if (!jid) return jid.error();
  if (jid->is_full()) return base::fail("bare JID has a resource");
  return BareJid(std::move(*jid));
}

base::Result<BareJid> BareJid::from_parts(std::string_view node, std::string_view domain) {
  auto jid = Jid::from_parts(node, domain);
  if (!jid) return jid.error();
  return BareJid(std::move(*jid));
}

base::Result<FullJid> BareJid::with_resource(std::string_view resource) const {
  if (resource.empty()) return base::fail("JID resource is empty");
  auto jid = Jid::from_parts(node(), domain(), resource);
  if (!jid) return jid.error();
  return jid->to_full();
}

base::Result<FullJid> FullJid::parse(std::string_view text) {
  auto jid = Jid::parse(text);
  if (!jid) return jid.error();
  return jid->to_full();
}

std::ostream& operator<<(std::ostream& out, const Jid& jid) {
  return out << jid.str();
}
std::ostream& operator<<(std::ostream& out, const BareJid& jid) {
  return out << jid.str();
}
std::ostream& operator<<(std::ostream& out, const FullJid& jid) {
  return out << jid.str();
}

}  // namespace xmpp
