/*
 * Stores an account's chat list in a file and reads it back. The writer moves encoding and disk
 * work to the blocking pool and puts the new file in place by a rename. The reader runs on the
 * calling thread and turns a missing, unreadable or undecodable file into an empty list, so
 * callers cannot tell these cases apart.
 */
#include "tessarin_app/chat/cache.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "rt/blocking.hpp"
#include "tessarin_core/paths.hpp"

namespace tessarin_app::chat::cache {

namespace {

namespace fs = std::filesystem;
using tessarin_core::models::XmppChat;

// One cache write at a time in the process: the temporary file name is shared.
std::mutex& cache_write_lock() {
  static std::mutex lock;
  return lock;
}

base::Result<void> replace_cache_file(const fs::path& path,
                                      const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::fail("create chat-list cache dir: " + ec.message());
  }
  std::lock_guard guard(cache_write_lock());
  fs::path temporary = path;
  // Appends to the file name without a separator: "chat-list" in process 4711 becomes
  // "chat-list.4711.tmp". Staying in the same directory keeps the rename within one file system.
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return base::fail("open " + temporary.string());
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Pushes buffered bytes out now, so that a failure such as a full disk shows in the test
    // below, before the old file is replaced.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temporary, ec);
      return base::fail("write " + temporary.string());
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    // A separate code keeps the rename's error in ec for the message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return base::fail("rename " + temporary.string() + ": " + ec.message());
  }
  return base::ok();
}

}  // namespace

rt::Task<base::Result<void>> write_chat_list_cache(std::string account,
                                                   std::vector<XmppChat> chats) {
  if (account.empty()) co_return base::ok();
  fs::path path = tessarin_core::paths::chat_cache_path(account);
  // Path and chats are moved into the closure, so it does not depend on the caller's data while it
  // runs on the pool.
  auto writing = rt::spawn_blocking([path = std::move(path), chats = std::move(chats)] {
    return replace_cache_file(path, tessarin_core::models::encode_chat_list(chats));
  });
  co_return co_await std::move(writing);
}

std::vector<XmppChat> read_sync(const std::string& account) {
  if (account.empty()) return {};
  std::ifstream in(tessarin_core::paths::chat_cache_path(account),
                   std::ios::binary | std::ios::ate);
  if (!in) return {};
  // The file was opened at its end, so the position is its size; the read below first has to go
  // back to the start.
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
  auto decoded = tessarin_core::models::decode_chat_list(bytes);
  if (!decoded) return {};
  return std::move(*decoded);
}

}  // namespace tessarin_app::chat::cache
