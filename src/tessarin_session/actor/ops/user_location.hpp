#pragma once

// The user's ambient location as it goes to its personal-eventing node: the coarsened
// <geoloc/> in the clear, or, while location encryption is on, sealed with OMEMO 2 for the
// chosen readers' devices in the targeted-encryption envelope, so that the server and everyone
// outside the reader list see only ciphertext. With encryption on, a failure never falls back
// to the clear. The place and coordinates never reach a log line.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::ops::user_location {

struct LocationPublish {
  // The account's bare JID; empty when the session has no data.
  std::string account;
  // Bare JIDs of the chosen readers.
  std::vector<std::string> recipients;
  // None without a live session.
  std::optional<omemo::ActorOmemoTransport> transport;

  // The node's item for the location; with encryption on and nobody to read it, an error.
  rt::Task<base::Result<xmpp::Element>> seal(tessarin_core::models::GeoLocation location) const;
  // The same, except that with encryption on and nobody to read it nothing is published.
  rt::Task<base::Result<std::optional<xmpp::Element>>> seal_optional(
      std::optional<tessarin_core::models::GeoLocation> location) const;
};

}  // namespace tessarin_session::actor::ops::user_location
