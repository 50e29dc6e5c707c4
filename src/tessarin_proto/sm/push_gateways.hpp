#pragma once

// The gateway domains of an account (table push_gateways) and the test whether a JID names
// one of them, used to word notifications. A list in the file "push-gateways.json" of the
// cache directory, when there is one, is imported once. Part of tessarin_proto::sm.

#include <string>
#include <string_view>
#include <vector>

#include "rt/executor.hpp"

namespace tessarin_proto::sm {

inline constexpr std::string_view kLegacyGatewaysFile = "push-gateways.json";

// The account's domains sorted by text; when there are none, those of the legacy file.
// Failures give an empty list.
rt::Task<std::vector<std::string>> gateways(std::string account);
// Replaces the account's domains; failures are logged.
rt::Task<void> set_gateways(std::string account, std::vector<std::string> domains);
// The domains of the legacy file, stored for the account; the file is removed once read.
rt::Task<std::vector<std::string>> import_legacy_gateways_file(std::string account);
// The part of the JID before its first "/" has no "@" and equals one of the domains byte for
// byte.
bool is_gateway_service_jid(std::string_view jid, const std::vector<std::string>& gateways);

}  // namespace tessarin_proto::sm
