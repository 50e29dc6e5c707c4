#include "xmpp/xep/0045_multi_user_chat.hpp"

#include <algorithm>
#include <array>

namespace xmpp::xep::muc {

namespace {
constexpr std::array<std::uint16_t, 19> kKnown{100, 101, 102, 103, 104, 110, 170, 171, 172, 173,
                                               201, 210, 301, 303, 307, 321, 322, 332, 333};
}  // namespace

base::Result<MucUser> MucUser::parse(const Element& x) {
  if (!x.is("x", kUserNs)) return base::fail("not a muc#user element");
  MucUser out;
  for (const auto& status : x.children("status", kUserNs)) {
    auto code = status.attr_as<std::uint16_t>("code");
    if (code && std::ranges::binary_search(kKnown, *code)) {
      out.statuses.push_back(static_cast<Status>(*code));
    }
  }
  return out;
}

}  // namespace xmpp::xep::muc
