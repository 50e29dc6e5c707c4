#pragma once

// The OMEMO devices of the people in a chat, as the chat information page lists them, and the
// trust claims the user's verified devices stand for. Module tessarin_app::commands::
// handlers_chat.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/task.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/trust_message.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_app::commands::handlers_chat {

// The row of the device the user holds: verified by hand, active, its label verified.
tessarin_core::models::OmemoDeviceInfo new_this_device(std::optional<std::string> fingerprint,
                                                       std::optional<std::string> label,
                                                       xmpp::Jid account, std::uint32_t device_id,
                                                       bool omemo2);

// A trust claim for every verified identity of an active device of the account, OMEMO 2 first,
// each namespace ordered by contact and device; only the contact's with a filter. A namespace
// that cannot be read contributes nothing.
rt::Task<std::vector<tessarin_proto::trust_message::KeyOwnerClaim>> verified_claims(
    tessarin_data::db::Pool pool, std::string account, std::optional<std::string> contact);

// The subjects of the verified claims, sorted, each once.
rt::Task<std::vector<std::string>> authenticated_contacts(tessarin_data::db::Pool pool,
                                                          std::string account);

// The devices of the chat's people in both namespaces and the trust updates about its contact
// that wait for their senders; a failure carries the error's text and nothing else.
rt::Task<tessarin_core::models::OmemoDevicesPayload> omemo_devices(
    std::string account, tessarin_core::models::ChatId chat_id);

}  // namespace tessarin_app::commands::handlers_chat
