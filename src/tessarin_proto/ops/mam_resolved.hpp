#pragma once

// Events for the held items that a newly stored message resolved: retractions and
// corrections applied to it, attachments merged into it. Shared by the archive ingest and the
// live pipeline. Part of tessarin_proto::ops::mam.

#include <vector>

#include "rt/actor.hpp"
#include "tessarin_data/db/message_attachment.hpp"
#include "tessarin_data/db/message_correction.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_proto::ops::mam {

// MessageRetracted or MessageContentUpdated per record, in order; a record whose row is gone
// is logged instead.
void publish_resolved_supersessions(
    const rt::Addr<events::EventBus>& bus,
    std::vector<tessarin_data::db::message::ResolvedSupersession> resolved);

// MessageAttached, then MessageContentUpdated with the target, per record, in order; a record
// whose target row is gone gives the first event and a warning.
void publish_resolved_attachments(
    const rt::Addr<events::EventBus>& bus,
    std::vector<tessarin_data::db::message::ResolvedAttachment> resolved);

}  // namespace tessarin_proto::ops::mam
