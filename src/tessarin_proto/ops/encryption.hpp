#pragma once

// The stored encryption mode of a chat (table `chat_encryption`, one row per account and chat;
// no row means the user has not chosen yet, which is sent as plaintext), the automatic choice
// from the contact's published OMEMO devices, and what a send of the chat encrypts with and to.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_crypto::omemo::manager {
class OmemoTransport;
}

namespace tessarin_proto::ops::encryption {

using tessarin_core::enums::ChatEncryptionMode;
using tessarin_crypto::omemo::device::OmemoNamespace;

inline constexpr std::string_view kLogTarget = "tessarin_proto::ops::encryption";

// The chat's mode; an unknown word or a missing row is Plaintext. A database that does not
// open or read is an error: what goes on the wire must not fall back to plaintext.
rt::Task<base::Result<ChatEncryptionMode>> chat_encryption_mode(std::string account,
                                                                std::string chat_id);

// The same with Plaintext for a failure, for labelling an echo or counting traffic only.
rt::Task<ChatEncryptionMode> chat_encryption_mode_or_plaintext(std::string account,
                                                               std::string chat_id);

// True only for a one-to-one chat under a bare JID (not a room occupant's full JID) that is
// not a group chat and has no mode row yet. A failed group lookup counts as not a group; a
// failed mode read gives false.
rt::Task<bool> chat_mode_unset(tessarin_data::db::Pool pool, std::string account,
                               std::string chat_id);

// chat_encryption_mode and chat_mode_unset read together, in one turn of the pool, for a send
// that needs both. A database that does not open or read gives the mode's error and false.
struct ChatModeRead {
  base::Result<ChatEncryptionMode> mode;
  bool unset = false;
};
rt::Task<ChatModeRead> chat_mode_read(std::string account, std::string chat_id);

struct AutodetectDecision {
  ChatEncryptionMode mode = ChatEncryptionMode::Plaintext;
  // Why, when it is worth saying; not translated.
  std::string reason;
  bool operator==(const AutodetectDecision&) const = default;
};

// The mode for a contact with `legacy` legacy and `two` OMEMO 2 devices.
AutodetectDecision decide_autodetect_mode(std::size_t legacy, std::size_t two, bool omemo2_enabled);

// Chooses and stores the mode of a one-to-one chat from the contact's device lists, subscribes
// to them when encrypting, and announces the choice (event and live notice). A device list
// counts only when the server answered (a list, possibly empty, or no node); after a time-out
// or another error nothing is stored and the chat stays undecided. Group chats are left alone.
rt::Task<void> autodetect_encryption_for_chat(
    rt::Addr<events::EventBus> events, tessarin_crypto::omemo::manager::OmemoTransport& transport,
    std::string account, std::string chat, bool omemo2_enabled);

// ChatEncryptionChanged for the chat (nothing when the id is no JID), without waiting.
void publish_chat_encryption(const rt::Addr<events::EventBus>& events, std::string_view chat_id,
                             ChatEncryptionMode mode);

// A members-only, non-anonymous room: plaintext is refused there.
bool is_private_encrypted_muc(std::span<const std::string> features);

// The OMEMO version a send of the chat uses; none for plaintext. Fails when the mode cannot be
// read, and for plaintext to a private room.
rt::Task<base::Result<std::optional<OmemoNamespace>>> omemo_send_namespace(
    tessarin_data::db::Pool pool, std::string account, std::string chat, bool is_group);

// The bare JIDs a send of the chat encrypts to: the contact, or the room's stored members
// without the room and the own account (an error when none is left).
rt::Task<base::Result<std::vector<std::string>>> omemo_recipients(tessarin_data::db::Pool pool,
                                                                  std::string account,
                                                                  std::string chat, bool is_group);

}  // namespace tessarin_proto::ops::encryption
