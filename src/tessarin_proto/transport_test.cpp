/*
 * Checks the sending side of the stanza transport without running an owner task: the tests hold
 * the receiver themselves. They either drain it by hand to compare the order of the queued items,
 * or destroy it and look at how the senders fail. A further test reads the captured log to see
 * that message bodies stay out of it. The last test uses no channel and pins the text forms of the
 * IQ error wrapper.
 */
#include "tessarin_proto/transport.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "rt/test_support.hpp"
#include "tessarin_proto/sends_test_support.hpp"

namespace tessarin_proto::transport {
namespace {

using namespace std::chrono_literals;
using test_support::chat;
using test_support::tracked;

// The kinds of the queued items, with the body or local id where there is one.
std::vector<std::string> drain(rt::mpsc::Receiver<OutboundItem>& receiver) {
  std::vector<std::string> kinds;
  // The loop stops at the first empty result instead of waiting, so everything has to be queued
  // before drain is called.
  while (auto item = receiver.try_receive()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, OutboundItem::Stanza>) {
            // The body is dereferenced without a check, so a stanza drained here must have a body
            // child in the client namespace. A tracked chat "two" with local id "local-2" becomes
            // "stanza:two:local-2".
            std::string entry = "stanza:" + *v.stanza.child_text("body", xmpp::ns::kClient);
            if (v.tracked) entry += ":" + v.tracked->command.local_id.str();
            kinds.push_back(entry);
          } else if constexpr (std::is_same_v<T, OutboundItem::Nonza>) {
            kinds.push_back("nonza:" + v.element.name());
          } else if constexpr (std::is_same_v<T, OutboundItem::Detach>) {
            kinds.push_back("detach");
          } else if constexpr (std::is_same_v<T, OutboundItem::Logout>) {
            kinds.push_back("logout");
          } else {
            // This branch takes whatever the tests above did not name, so a new kind of item needs
            // its own branch or it would be listed as persist_sm.
            kinds.push_back("persist_sm");
          }
        },
        item->value);
  }
  return kinds;
}

TEST(XmppSender, ClonesFeedOneQueueInTheOrderOfQueueing) {
  auto [sender, receiver] = XmppSender::channel();
  XmppSender clone = sender;
  auto [reply, waiter] = rt::oneshot::channel<std::monostate>();

  // Original and clone take turns on purpose. If a clone had a queue of its own, three of the six
  // entries would be missing from this receiver.
  ASSERT_TRUE(sender.send_stanza(chat("one")));
  ASSERT_TRUE(clone.send_tracked_stanza(chat("two"), tracked("local-2")));
  ASSERT_TRUE(sender.send_nonza(xmpp::Element("r", "urn:xmpp:sm:3")));
  ASSERT_TRUE(clone.persist_sm(std::move(reply)));
  ASSERT_TRUE(sender.detach());
  ASSERT_TRUE(clone.logout());

  EXPECT_EQ(drain(receiver),
            (std::vector<std::string>{"stanza:one", "stanza:two:local-2", "nonza:r", "persist_sm",
                                      "detach", "logout"}));
}

TEST(XmppSender, EveryOperationFailsOnceTheOwnerTaskIsGone) {
  auto [sender, receiver] = XmppSender::channel();
  XmppSender clone = sender;
  { auto gone = std::move(receiver); }

  for (const XmppSender& handle : {sender, clone}) {
    // The reply half is moved into persist_sm below, so each handle needs a fresh pair.
    auto [reply, waiter] = rt::oneshot::channel<std::monostate>();
    // Braces evaluate from left to right, and all six calls have run before the first result is
    // checked.
    for (const base::Result<void>& result :
         {handle.send_stanza(chat("x")), handle.send_tracked_stanza(chat("x"), tracked("local-1")),
          handle.send_nonza(xmpp::Element("r", "urn:xmpp:sm:3")), handle.detach(), handle.logout(),
          handle.persist_sm(std::move(reply))}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), kOwnerTaskGone);
    }
    // The waiter sees the dropped reply at once, not after its time limit (were it to wait for
    // the limit, the test would outlast its run's time limit).
    EXPECT_FALSE(waiter.blocking_receive_for(std::chrono::hours(24)));
  }
}

TEST(XmppSender, QueuedStanzasAreLoggedWithoutTheirContent) {
  auto& log = base::log::LogCapture::instance();
  // The captured log is shared by the process and may already hold lines of other tests, so
  // counting starts from here.
  const std::size_t earlier = log.lines().size();
  auto [sender, receiver] = XmppSender::channel();
  ASSERT_TRUE(sender.send_stanza(chat("secret body one")));
  ASSERT_TRUE(sender.send_tracked_stanza(chat("secret body two"), tracked("local-9")));
  { auto gone = std::move(receiver); }
  // With the receiver gone the send fails, yet it is still expected to write its log line, which
  // is why three lines are counted below.
  EXPECT_FALSE(sender.send_stanza(chat("secret body three")));

  const auto all = log.lines();
  std::vector<std::string> lines;
  for (std::size_t i = earlier; i < all.size(); ++i) {
    if (all[i].find("tessarin_proto::transport") != std::string::npos) lines.push_back(all[i]);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("outbound stanza queued: raw=<redacted>"), std::string::npos);
  EXPECT_NE(lines[1].find("outbound tracked stanza queued: raw=<redacted>"), std::string::npos);
  EXPECT_NE(lines[2].find("outbound stanza queued: raw=<redacted>"), std::string::npos);
  // This looks at the whole log and not just the filtered lines, so a body written under another
  // log target fails the test too.
  for (const auto& line : all) EXPECT_EQ(line.find("secret body"), std::string::npos);
}

TEST(IqStanzaError, DisplayAndDebugFormsWrapTheStanzaError) {
  // The quotes inside the text are there to show escaping: they come out with backslashes in the
  // expected form.
  xmpp::StanzaError stanza_error{.type = xmpp::ErrorType::Cancel,
                                 .condition = xmpp::StanzaErrorCondition::ItemNotFound,
                                 .texts = {{"en", "no \"node\""}}};
  IqStanzaError error{stanza_error};
  const std::string inner =
      "StanzaError { type: cancel, condition: item-not-found, new_address: \"\", texts: "
      "{\"en\": \"no \\\"node\\\"\"}, by: None, app_condition: None }";
  EXPECT_EQ(error.to_string(), "iq error: " + inner);
  EXPECT_EQ(error.debug_string(), "IqStanzaError(" + inner + ")");
  EXPECT_EQ(error.to_error().to_string(), "iq error: " + inner);
}

}  // namespace
}  // namespace tessarin_proto::transport
