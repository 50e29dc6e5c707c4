/*
 * Builds a fallback mark whose bodies all share one range: languages "en" and "de" over 0 to 5
 * give two bodies, no languages give one.
 */
#include "tessarin_proto/engine/fallback.hpp"

namespace tessarin_proto::engine::fallback {

Fallback build_fallback(std::string_view for_ns, const std::vector<std::string>& langs,
                        std::uint32_t start, std::uint32_t end) {
  Fallback out{std::string(for_ns), {}};
  if (langs.empty()) out.bodies.push_back({std::nullopt, start, end});
  for (const auto& lang : langs) out.bodies.push_back({lang, start, end});
  return out;
}

}  // namespace tessarin_proto::engine::fallback
