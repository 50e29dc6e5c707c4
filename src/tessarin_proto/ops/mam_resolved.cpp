/*
 * Turns records that the database layer has already resolved into events on the bus, one record at
 * a time and in the given order. A row that is gone costs only its own content event and leaves a
 * warning; later records are still published. The vectors are taken by value so that each message
 * can be moved into its event.
 */
#include "tessarin_proto/ops/mam_resolved.hpp"

#include <utility>
#include <variant>

#include "base/log.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_proto::ops::mam {
namespace {

constexpr std::string_view kMamResolvedLogTarget = "tessarin_proto::ops::mam";

namespace message = tessarin_data::db::message;

}  // namespace

void publish_resolved_supersessions(const rt::Addr<events::EventBus>& bus,
                                    std::vector<message::ResolvedSupersession> resolved) {
  for (auto& record : resolved) {
    std::visit(
        [&](auto& applied) {
          if (!applied.message) {
            base::log::warn(kMamResolvedLogTarget,
                            "supersession resolved chat={} target={} but the row disappeared",
                            applied.chat_id, applied.target_id);
            // Leaves only the visitor for this record; the loop goes on.
            return;
          }
          // Any alternative other than Retracted is published as a content update, so a new
          // alternative would land there too.
          if constexpr (std::is_same_v<std::decay_t<decltype(applied)>,
                                       message::ResolvedSupersession::Retracted>) {
            bus.do_send(events::PublishEvent::from(
                events::MessageRetracted{.message = std::move(*applied.message)}));
          } else {
            bus.do_send(events::PublishEvent::from(
                events::MessageContentUpdated{.message = std::move(*applied.message)}));
          }
        },
        record.value);
  }
}

void publish_resolved_attachments(const rt::Addr<events::EventBus>& bus,
                                  std::vector<message::ResolvedAttachment> resolved) {
  for (auto& record : resolved) {
    bus.do_send(events::PublishEvent::from(
        events::MessageAttached{.chat_id = record.chat_id, .message_id = record.message_id}));
    // Checked only after the first event, which needs just the two ids and not the row.
    if (!record.message) {
      base::log::warn(kMamResolvedLogTarget,
                      "attach-to resolved chat={} target={} but the row disappeared",
                      record.chat_id, record.target_id);
      continue;
    }
    bus.do_send(events::PublishEvent::from(
        events::MessageContentUpdated{.message = std::move(*record.message)}));
  }
}

}  // namespace tessarin_proto::ops::mam
