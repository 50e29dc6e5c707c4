#pragma once

// XEP-0092: Software Version (sections 2 and 3): the query a client sends to learn which
// program another entity runs, and the answer's name, version and operating system.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::software_version {

inline constexpr std::string_view kNs = "jabber:iq:version";

// <iq type='get' id='...' to='...'><query xmlns='jabber:iq:version'/></iq>.
Element make_query(std::string id, std::string_view to);

struct SoftwareVersion {
  std::string name;
  std::string version;
  std::optional<std::string> os;

  // Reads the answer's <query/>. Fails on another element and on an answer without a name
  // (a missing version reads as empty).
  static base::Result<SoftwareVersion> parse(const Element& query);

  bool operator==(const SoftwareVersion&) const = default;
};

}  // namespace xmpp::xep::software_version
