#include "tessarin_core/controller.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"

namespace tessarin_core::controller {

base::Result<LocalMessageId> LocalMessageId::from_string(std::string text) {
  if (text.empty()) return base::fail("local message id must not be empty");
  return LocalMessageId(std::move(text));
}

LocalMessageId LocalMessageId::from_unique(std::string_view prefix) {
  auto id = from_string(time::unique_id(prefix));
  if (!id) {
    // Cannot happen: a unique id always holds two hyphens.
    base::log::error("tessarin_core::controller",
                     "unique_id must produce a non-empty local message id");
    std::abort();
  }
  return std::move(*id);
}

}  // namespace tessarin_core::controller
