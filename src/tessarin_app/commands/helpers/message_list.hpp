#pragma once

// Lists of loaded messages and of offered names. Part of tessarin_app::commands::helpers.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tessarin_core/models/message.hpp"

namespace tessarin_app::commands::helpers {

// Appends `message` unless one of its non-empty ids (id, origin id, stanza id) is in `seen`,
// and then records them there. A message without any id is always appended. True when it was
// appended.
bool push_unique(std::vector<tessarin_core::models::XmppMessage>& list,
                 std::unordered_set<std::string>& seen, tessarin_core::models::XmppMessage message);

// `names` without those equal to `first` or `second`, compared trimmed and without regard to
// case; unchanged when neither has text.
std::vector<std::string> exclude_muc_display_names(std::vector<std::string> names,
                                                   std::optional<std::string_view> first,
                                                   std::optional<std::string_view> second);

}  // namespace tessarin_app::commands::helpers
