// The address guard of tessarin_proto::link_preview: which addresses a preview may reach, the
// URL rules, and the resolver that refuses a whole answer when one address is refused.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "base/log.hpp"
#include "tessarin_proto/link_preview.hpp"

namespace tessarin_proto::link_preview {

namespace {

constexpr std::string_view kLogTarget = "tessarin_proto::link_preview";

// A network as a base address and the number of leading bits that an address must share with it.
struct Net {
  IpAddress base;
  unsigned prefix = 0;

  bool contains(const IpAddress& a) const {
    if (a.v6 != base.v6) return false;
    for (unsigned bit = 0; bit < prefix; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      if ((a.bytes[bit / 8] & mask) != (base.bytes[bit / 8] & mask)) return false;
    }
    return true;
  }
};

// Meant for the constants below only. An unreadable address or a missing slash ends the process,
// so a typing error in the table cannot silently drop a network.
Net net(std::string_view text) {
  const auto slash = text.find('/');
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address || slash == std::string_view::npos) {
    base::log::error(kLogTarget, "constant IP network");
    std::abort();
  }
  return Net{*address, static_cast<unsigned>(std::stoul(std::string(text.substr(slash + 1))))};
}

const std::vector<Net>& blocked_nets() {
  // Built at the first call and shared afterwards. ip_is_blocked refuses IPv6 outside 2000::/3
  // before it reads this table, so of the IPv6 entries only 2001::/23, 2001:db8::/32, 2002::/16
  // and 3fff::/20 decide a verdict there.
  static const std::vector<Net> nets = [] {
    std::vector<Net> out;
    for (std::string_view text :
         {"0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
          "169.254.0.0/16",  "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
          "192.31.196.0/24", "192.52.193.0/24", "192.88.99.0/24",  "192.168.0.0/16",
          "192.175.48.0/24", "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",
          "224.0.0.0/4",     "240.0.0.0/4",     "::/128",          "::1/128",
          "::ffff:0:0/96",   "64:ff9b::/96",    "64:ff9b:1::/48",  "100::/64",
          "2001::/23",       "2001:db8::/32",   "2002::/16",       "3fff::/20",
          "5f00::/16",       "fc00::/7",        "fe80::/10",       "fec0::/10",
          "ff00::/8"}) {
      out.push_back(net(text));
    }
    return out;
  }();
  return nets;
}

std::string address_list(const std::vector<IpAddress>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) out += ", ";
    out += addresses[i].str();
  }
  return out + "]";
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  IpAddress out;
  // Takes four decimal parts only, so "127.1" is not an address here; such hosts depend on the URL
  // parser having rewritten them. The twelve unused bytes stay zero, which the comparison of two
  // IPv4 addresses relies on.
  if (inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::string IpAddress::str() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool ip_is_blocked(const IpAddress& original) {
  IpAddress address = original;
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.v6 && std::equal(kMapped.begin(), kMapped.end(), address.bytes.begin())) {
    IpAddress v4;
    std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
    address = v4;
  }
  if (address == IpAddress{}) return true;  // 0.0.0.0
  if (address.v6) {
    if (address == IpAddress{.v6 = true}) return true;   // ::
    // The mask keeps the top three bits: 0x2a gives 0x20 and goes on to the table, 0x40 gives 0x40
    // and 0xfd gives 0xe0, so both are refused.
    if ((address.bytes[0] & 0xe0) != 0x20) return true;  // outside 2000::/3
  }
  for (const auto& n : blocked_nets()) {
    if (n.contains(address)) return true;
  }
  return false;
}

std::string LinkPreviewError::to_string() const {
  switch (kind) {
    case Kind::InvalidUrl:
      return "invalid link-preview URL";
    case Kind::NotPublic:
      return "link-preview destination is not public";
    case Kind::Request:
      return "link-preview request failed: " + detail;
    case Kind::InvalidResponse:
      return "invalid link-preview response: " + detail;
  }
  return {};
}

PreviewResult<std::string> validate_url(const Url& url) {
  using Kind = LinkPreviewError::Kind;
  if (url.scheme() != "https" || !url.user().empty() || url.has_password() || url.host().empty()) {
    return std::unexpected(LinkPreviewError{Kind::InvalidUrl, {}});
  }
  std::string_view host = url.host();
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  // A host name passes here without a lookup; its addresses are judged later by PublicDnsResolver.
  if (auto literal = IpAddress::parse(host); literal && ip_is_blocked(*literal)) {
    base::log::warn(kLogTarget, "link preview blocked literal-IP destination: {} ({})",
                    literal->str(), url.str());
    return std::unexpected(LinkPreviewError{Kind::NotPublic, {}});
  }
  // The host is returned as the URL writes it, with the brackets of an IPv6 literal.
  return url.host();
}

base::Result<std::vector<IpAddress>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type named, getaddrinfo does not repeat an address for stream, datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return base::fail(gai_strerror(rc));
  }
  std::vector<IpAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    IpAddress address;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      address.v6 = true;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    // Keeps the first of equal addresses, and so the system's order of preference.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(list);
  return out;
}

bool PublicDnsResolver::refuses(const IpAddress& address) const {
  if (options_.admit_loopback_v4 && address == *IpAddress::parse("127.0.0.1")) return false;
  return ip_is_blocked(address);
}

base::Result<std::vector<IpAddress>> PublicDnsResolver::resolve(const std::string& host) const {
  // One text for a failed lookup, an empty answer and a refused address; the lookup's own error is
  // not passed on.
  const auto unsafe = [&] { return base::fail("unsafe address for " + host); };
  auto answer = options_.resolve(host);
  if (!answer) return unsafe();
  // One refused address spoils the answer, since curl may connect to any address of the pinned
  // list. The empty answer needs its own test because any_of is false for it.
  if (answer->empty() || std::ranges::any_of(*answer, [&](const auto& a) { return refuses(a); })) {
    base::log::warn(kLogTarget, "link preview blocked DNS destination: {} resolved to {}", host,
                    address_list(*answer));
    return unsafe();
  }
  return answer;
}

}  // namespace tessarin_proto::link_preview
