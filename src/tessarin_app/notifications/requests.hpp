#pragma once

// The notices that do not wait for the buffer: contact requests, attention alerts, and the
// bookkeeping of answered subscription requests. Each runs as a detached task on the
// notifications actor's thread and logs its failures. Part of tessarin_app::notifications.

#include <optional>
#include <string>

#include "rt/executor.hpp"

namespace tessarin_app::notifications {

// Stores the request; a request new for the account posts the notice "Contact request" when
// `enabled`. A repeated request from the same JID posts nothing.
rt::Task<void> contact_request_task(std::string account, std::string jid,
                                    std::optional<std::string> nick, bool enabled);

// An attention alert from a roster contact, at most one per sender in 600 seconds.
rt::Task<void> attention_task(std::string account, std::string chat_id, std::string sender_name,
                              std::string body);

// Forgets the stored request of the JID once it was answered.
rt::Task<void> subscription_answered_task(std::string account, std::string jid);

}  // namespace tessarin_app::notifications
