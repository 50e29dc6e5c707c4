#pragma once

// The own location published in the background, who may read it, and the locations contacts
// share with the account. The commands have no reply; the queries answer what is stored.

#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/models/own_location.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_app::commands::messages {

// A background position fix; `force` publishes it even when it barely moved.
struct PublishAmbientLocationRequested {
  double latitude = 0.0;
  double longitude = 0.0;
  bool force = false;
};

// A position fix for the running live shares.
struct PublishLiveLocationFixRequested {
  double latitude = 0.0;
  double longitude = 0.0;
};

struct StopAmbientLocationRequested {};

// Publishes the stored audience to the server.
struct ApplyLocationAudienceRequested {};

// JID texts.
struct AddLocationRecipientsRequested {
  std::vector<std::string> jids;
};

struct RemoveLocationRecipientsRequested {
  std::vector<std::string> jids;
};

struct RequestPublishedLocation {
  using Reply = std::optional<tessarin_core::models::PublishedLocation>;
};

// The JIDs that may read the own location.
struct RequestLocationRecipients {
  using Reply = std::vector<std::string>;
};

// Ordered by display name, case-insensitively.
struct RequestContactLocations {
  using Reply = std::vector<tessarin_core::models::ContactMapRow>;
};

struct RequestContactLocation {
  xmpp::BareJid jid;
  using Reply = tessarin_core::models::ContactLocationPayload;
};

// The audience as the server holds it.
struct RequestLocationAudience {
  using Reply = tessarin_core::models::LocationAudiencePayload;
};

}  // namespace tessarin_app::commands::messages
