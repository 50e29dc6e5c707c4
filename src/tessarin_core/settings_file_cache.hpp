#pragma once

// The parsed pairs of the settings file, kept between reads while the file is unchanged, so
// that a getter called for every message (the own language, the trust mode) costs one stat()
// instead of reading and parsing the file. Part of tessarin_core::settings.
//
// The file counts as unchanged while its device, inode, size and change and modification
// times are those of the kept copy. A file modified within the last two seconds is never kept:
// file times are coarse, and a rewrite in place within the same tick could keep all of them.
// A settled file is changed in place only with new times (or by a rename, with a new inode).
// Any thread may call it.

#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/settings.hpp"

namespace tessarin_core::settings::file_cache {

using Loader = base::Result<std::vector<Pair>> (*)(const std::filesystem::path& file);

// The pairs of `file`: the kept copy when the file is unchanged, else loaded with `load` (an
// error gives an empty list, which is not kept).
std::shared_ptr<const std::vector<Pair>> pairs(const std::filesystem::path& file, Loader load);

}  // namespace tessarin_core::settings::file_cache
