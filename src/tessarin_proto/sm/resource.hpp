#pragma once

// The XMPP resource the application binds under: chosen once per installation and kept in the
// file "resource" in the configuration directory, so that every start binds the same full
// JID. TESSARIN_RESOURCE overrides it without changing the file. Part of tessarin_proto::sm.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin_proto::sm {

inline constexpr std::string_view kResourceEnv = "TESSARIN_RESOURCE";
inline constexpr std::string_view kResourceFile = "resource";
inline constexpr std::string_view kResourcePrefix = "tessarin.";

// The file's content trimmed of white space; none when it cannot be read or is empty.
std::optional<std::string> read_resource_file(const std::filesystem::path& path);
// From the environment, the file, or a new one ("tessarin." and 22 random letters and digits)
// written to the file unless another process created it first (its resource then wins).
std::string resolve_session_resource();
// The first result of resolve_session_resource, for the whole life of the process.
std::string session_resource();

}  // namespace tessarin_proto::sm
