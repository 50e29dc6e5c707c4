/*
 * Delivers one attention alert in three steps: claim the sender's slot, post the notification,
 * record the slot. The claim is taken in the coroutine and then moved into a job that posts and
 * records, so it lives exactly as long as that job needs it. A refused claim ends the call before
 * anything is posted.
 */
#include "tessarin_data/attention.hpp"

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_data/notify.hpp"
#include "tessarin_data/notify/bus_task.hpp"

namespace tessarin_data::attention {
namespace {

constexpr std::string_view kAttentionLogTarget = "tessarin_data::attention";

}  // namespace

rt::Task<base::Result<AlertOutcome>> deliver_alert(std::string sender_jid, std::string display_name,
                                                   std::string text) {
  namespace notify_seen = tessarin_core::notify_seen;
  // Stays empty when the claim fails with an error; the job then posts without recording anything.
  std::optional<notify_seen::AttentionAlertClaim> claim;
  auto claimed = co_await notify_seen::claim_attention_alert(sender_jid);
  if (!claimed) {
    base::log::warn(kAttentionLogTarget, "attention throttle failed for {}: {}", sender_jid,
                    claimed.error().to_string());
  } else if (!*claimed) {
    co_return AlertOutcome::Throttled;
  } else {
    claim = std::move(*claimed);
  }

  // The body's fallback uses the summary, so the summary is settled first. With no name and no
  // text, sender a@b gives "a@b" and "a@b wants your attention".
  std::string summary = display_name.empty() ? sender_jid : std::move(display_name);
  std::string body = text.empty() ? summary + " wants your attention" : std::move(text);
  // The post waits for the bus, and the record writes the store: both on the blocking pool. A
  // claim that is not recorded is dropped with the job, which releases the store.
  auto post = [jid = sender_jid, summary = std::move(summary), body = std::move(body),
               claim = std::move(claim)]() mutable -> base::Result<void> {
    auto posted = notify::post_attention_notification(jid, summary, body);
    if (!posted) return posted;
    if (claim) {
      // Recording consumes the claim, which is why the lambda is mutable. A failure here is only
      // logged, since the notification has already been shown.
      if (auto recorded = std::move(*claim).record(); !recorded) {
        base::log::warn(kAttentionLogTarget, "attention throttle record failed for {}: {}", jid,
                        recorded.error().to_string());
      }
    }
    return base::ok();
  };
  auto posted = co_await notify::freedesktop::on_bus(std::move(post));
  if (!posted) co_return std::move(posted).context("post attention notification").error();
  co_return AlertOutcome::Posted;
}

}  // namespace tessarin_data::attention
