/*
 * Joins an error's messages, outermost first, into one text.
 */
#include "base/error.hpp"

namespace base {

std::string Error::to_string() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace base
