#pragma once

// Attention alerts (buzzes): at most one per sender in 600 seconds, shared with the push helper
// program through the notification de-duplication store.

#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"

namespace tessarin_data::attention {

enum class AlertOutcome {
  Posted,
  Throttled,  // the sender was alerted less than 600 seconds ago
};

// Claims the sender's alert slot, posts the attention notification (summary: the display name,
// else the JID; body: the text, else the summary and " wants your attention") and records the
// slot. A store that cannot be consulted is logged and does not hold the alert back; a failed
// post is the error "post attention notification: " and the bus error, and leaves the slot as
// it was. The store stays locked from the claim until the slot is recorded or given up.
rt::Task<base::Result<AlertOutcome>> deliver_alert(std::string sender_jid, std::string display_name,
                                                   std::string text);

}  // namespace tessarin_data::attention
