// The session's HTTP traffic report, passed on to the traffic accounting once it is set.

#include <gtest/gtest.h>

#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace services_test {

using test_support::SessionHarness;

// Takes the traffic accounting's messages and keeps the HTTP ones.
class UsageStandIn : public rt::Actor<UsageStandIn> {
 public:
  explicit UsageStandIn(std::shared_ptr<std::vector<data_usage::RecordHttpUsage>> seen)
      : seen_(std::move(seen)) {}
  void handle(data_usage::RecordStanza, Context&) {}
  void handle(data_usage::RecordHttpUsage m, Context&) { seen_->push_back(std::move(m)); }
  bool handle(messages::MamSessionStillCurrent, Context&) { return true; }

 private:
  std::shared_ptr<std::vector<data_usage::RecordHttpUsage>> seen_;
};

TEST(SessionServices, HttpTransfersAreCountedOnceTheAccountingIsSet) {
  SessionHarness session;
  auto seen = std::make_shared<std::vector<data_usage::RecordHttpUsage>>();
  auto usage = rt::start<UsageStandIn>(session.executor(), seen);
  const messages::RecordHttpTransfer transfer{.bytes = 4096,
                                              .operation = "download",
                                              .peer_id = "bob@x",
                                              .peer_kind = "contact",
                                              .outgoing = false};
  session.post(transfer);
  session.send(messages::SetDataUsageActor::of(usage)).value();
  session.post(transfer);
  // The stand-in has taken every record once it answers a message sent after them.
  (void)session.send(messages::MamSessionStillCurrent{});
  ASSERT_TRUE(rt::test_support::block_on(session.executor(),
                                         usage.send(messages::MamSessionStillCurrent{})));
  ASSERT_EQ(seen->size(), 1u);
  const auto& record = seen->front();
  // Not connected: no account.
  EXPECT_EQ(record.account, "");
  EXPECT_EQ(record.bytes, 4096u);
  EXPECT_EQ(record.operation, "download");
  EXPECT_EQ(record.peer_id, "bob@x");
  EXPECT_EQ(record.peer_kind, "contact");
  EXPECT_FALSE(record.outgoing);
}

}  // namespace services_test
}  // namespace
}  // namespace tessarin_session::actor
