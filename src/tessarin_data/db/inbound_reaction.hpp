#pragma once

// A received reaction as the inbound effects apply it: the reacting user's set of emojis on
// the target and, from someone else, a read marker up to the target. Part of
// tessarin_data::db::inbound_effects.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/inbound_effects_reader.hpp"
#include "tessarin_data/db/message_reaction.hpp"
#include "tessarin_data/db/message_receipt.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::inbound_effects {

struct InboundReaction {
  // The reacting user as a reader; none when it has no identity.
  std::optional<Reader> reader;
  std::string chat_id;
  std::string target_id;
  db::reaction::StoredReaction reaction;
  bool operator==(const InboundReaction&) const = default;
};

// Stores the reaction, then, unless it is the user's own, applies its read marker. The own
// messages raised to `Read` (none for an own reaction); the first failure ends it.
rt::Task<base::Result<std::vector<message::UpdatedReceipt>>> apply_reaction(
    Pool pool, std::string account, InboundReaction reaction);

}  // namespace tessarin_data::db::inbound_effects
