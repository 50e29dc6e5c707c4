/*
 * Applies a received reaction in two awaited steps, storing it first and then marking the chat
 * read up to its target, so a failed store leaves the marker unapplied.
 */
#include "tessarin_data/db/inbound_reaction.hpp"

#include <utility>

#include "tessarin_data/db/message_read_marker.hpp"

namespace tessarin_data::db::inbound_effects {

ReadMarker ReadMarker::from(const InboundReaction& reaction) {
  return ReadMarker{.reader = reaction.reader,
                    .receipt = tessarin_core::enums::ReadReceipt::Read,
                    .chat_id = reaction.chat_id,
                    .marker_id = reaction.target_id};
}

rt::Task<base::Result<std::vector<message::UpdatedReceipt>>> apply_reaction(
    Pool pool, std::string account, InboundReaction reaction) {
  auto storing = db::reaction::store_reaction(pool, account, reaction.chat_id, reaction.target_id,
                                              reaction.reaction);
  if (auto stored = co_await std::move(storing); !stored) co_return std::move(stored.error());
  if (reaction.reaction.is_outgoing) co_return std::vector<message::UpdatedReceipt>{};
  // The marker borrows its ids from `reaction`, which lives in this coroutine's frame; awaiting
  // here keeps them valid until marking ends.
  auto marking = apply_read_marker(std::move(pool), std::move(account), ReadMarker::from(reaction));
  co_return co_await std::move(marking);
}

}  // namespace tessarin_data::db::inbound_effects
