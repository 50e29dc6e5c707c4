#pragma once

// The provider and server information commands (commands/provider.cpp). RequestProviderInfo
// gathers, one after the other, the stored stream-management state the push helper needs, the
// UnifiedPush distributors on the bus, the session's extension support and push
// preconditions, the cached server information and the stored stream facts; every source that
// fails reads as unknown (false, 0, empty) and the answer is always a success. RequestServerInfo
// passes the session's fresh answer on, or an empty summary.

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/provider.hpp"

namespace tessarin_app::commands {

// What the push helper program would resume from: the account's stored stream-management
// state, with its group-chat count, save time and the group-chat push filter marker.
struct PrimeStatus {
  bool primed = false;
  std::int32_t muc_count = 0;
  std::int64_t saved_at = 0;
  bool groupchat_filter = false;

  bool operator==(const PrimeStatus&) const = default;
};

// Nothing primed (and no filter) without a stored state; never fails.
rt::Task<PrimeStatus> prime_status(std::string account);

// The text after the account's last at sign; the whole account without one.
std::string_view account_domain(std::string_view account);

class Provider {
 public:
  rt::Task<tessarin_core::models::ProviderInfoPayload> handle(messages::RequestProviderInfo m,
                                                              CommandContext& ctx);
  rt::Task<tessarin_core::models::ServerInfoSummary> handle(messages::RequestServerInfo m,
                                                            CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
