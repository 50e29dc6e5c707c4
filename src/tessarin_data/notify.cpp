#include "tessarin_data/notify.hpp"

namespace tessarin_data::notify {

bool reply_to_me(std::string_view target, std::string_view candidate, std::string_view own_bare,
                 std::string_view own_nick) {
  if (target.empty()) return false;
  const auto slash = target.find('/');
  if (!own_bare.empty() && target.substr(0, slash) == own_bare) return true;
  if (target == candidate) return true;
  if (slash == std::string_view::npos || own_nick.empty()) return false;
  const auto rest = target.substr(slash + 1);
  return rest.substr(0, rest.find('/')) == own_nick;
}

}  // namespace tessarin_data::notify
