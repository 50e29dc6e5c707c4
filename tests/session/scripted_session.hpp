#pragma once

// The session against the scripted server (tests/fixtures/xmpp_server): how to reach it, and a
// login that it answers.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "fixtures/xmpp_server/fake_server.hpp"
#include "tessarin_proto/sm/resource.hpp"

namespace tessarin_test::session {

inline tessarin_session::actor::ServerOverrides scripted_reach(const FakeServer& server) {
  return {.direct_tls = tessarin_proto::managed_client::ServerOverride{
              .endpoint = xmpp::dns::Endpoint{"127.0.0.1", server.port()},
              .tls = {.extra_ca_file = server.ca_file()}}};
}

// Signs the session in as `account`; the server binds the session's resource without stream
// management and announces `post_features`. Waits until the session is online.
inline ::testing::AssertionResult log_in_scripted(SessionHarness& session, FakeServer& server,
                                                  std::string_view account,
                                                  std::string_view post_features = {}) {
  auto reply =
      session.send(messages::LoginProfile{.jid = std::string(account), .password = "pencil"});
  if (!reply || !reply->success) return ::testing::AssertionFailure() << "login refused";
  if (auto accepted = server.accept(); !accepted) {
    return ::testing::AssertionFailure() << accepted.error().to_string();
  }
  const std::string bound = std::string(account) + "/" + tessarin_proto::sm::session_resource();
  if (auto logged_in = server.login(bound, "", post_features); !logged_in) {
    return ::testing::AssertionFailure() << logged_in.error().to_string();
  }
  if (!wait_for_change(session, "up " + std::string(account))) {
    return ::testing::AssertionFailure() << "not online";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tessarin_test::session
