#pragma once

// The stored encryption mode of a chat (table `chat_encryption`, one row per account and chat;
// no row means the user has not chosen yet, which reads as plaintext).

#include <string>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_proto::ops::encryption {

// The chat's mode; an unknown word, a missing row and every failure (the database does not
// open, the read fails) give Plaintext.
rt::Task<tessarin_core::enums::ChatEncryptionMode> chat_encryption_mode(std::string account,
                                                                        std::string chat_id);

// The chat's mode as chat_encryption_mode reads it, but a database that does not open or read
// is an error: for sends that must not fall back to plaintext (a file upload).
rt::Task<base::Result<tessarin_core::enums::ChatEncryptionMode>> read_chat_encryption_mode(
    std::string account, std::string chat_id);

// True only for a one-to-one chat under a bare JID (not a room occupant's full JID) that is
// not a group chat and has no mode row yet. A failed group lookup counts as not a group; a
// failed mode read gives false.
rt::Task<bool> chat_mode_unset(tessarin_data::db::Pool pool, std::string account,
                               std::string chat_id);

}  // namespace tessarin_proto::ops::encryption
