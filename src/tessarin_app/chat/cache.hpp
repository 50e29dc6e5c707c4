#pragma once

// The chat-list cache file: one file per account ("chat-list" in the cache directory), holding
// the account's chat list in the records' positional binary form, so that the QML chat list can
// show the last known list before the actors answer. Module tessarin_app::chat::cache.
//
//   auto written = co_await write_chat_list_cache(account, chats);   // on an event loop
//   std::vector<XmppChat> shown = read_sync(account);                // on the GUI thread
//
// Writes go through a temporary file beside the cache file and a rename, one at a time in the
// process, so a reader meets either the old or the new file whole.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/chat.hpp"

namespace tessarin_app::chat::cache {

// Writes the list to the account's cache file on the blocking pool, creating its directory.
// An empty account writes nothing and succeeds.
rt::Task<base::Result<void>> write_chat_list_cache(
    std::string account, std::vector<tessarin_core::models::XmppChat> chats);

// The list in the account's cache file, in file order; empty without an account, without a
// readable file, or when any record does not decode. Bytes after the last record are ignored.
// Blocks on the file read.
std::vector<tessarin_core::models::XmppChat> read_sync(const std::string& account);

}  // namespace tessarin_app::chat::cache
