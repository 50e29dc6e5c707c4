#include "tessarin_proto/sm/push_groupchat_filter.hpp"

#include <fstream>
#include <system_error>

#include "rt/blocking.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_proto/sm/resource.hpp"

namespace tessarin_proto::sm {

std::filesystem::path groupchat_filter_path() {
  return tessarin_core::paths::cache_dir() / kGroupchatFilterFile;
}

rt::Task<bool> groupchat_filter() {
  // The same reading as the resource file: whole content, white space trimmed. (Named: GCC 12
  // destroys a temporary argument of a co_await expression twice.)
  auto read = [path = groupchat_filter_path()] { return read_resource_file(path) == "1"; };
  auto reading = rt::spawn_blocking(std::move(read));
  co_return co_await std::move(reading);
}

rt::Task<void> set_groupchat_filter(bool enabled) {
  auto write = [path = groupchat_filter_path(), enabled] {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << (enabled ? '1' : '0');
  };
  auto writing = rt::spawn_blocking(std::move(write));
  co_await std::move(writing);
}

}  // namespace tessarin_proto::sm
