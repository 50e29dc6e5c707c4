/*
 * Runs a table of received stanzas through both steps of acknowledging: noting what a stanza asked
 * for, then making the replies against a stored record. The two inputs of a row are written
 * separately, because the context keeps neither the direction nor the room's stanza id and takes
 * both from the record. The expected reply is written as XML and parsed like the input, so whole
 * elements are compared and not strings.
 */
#include "tessarin_proto/engine/inbound/message_ack.hpp"

#include <gtest/gtest.h>

#include "tessarin_proto/engine/inbound/test_support.hpp"

namespace tessarin_proto::engine::inbound::message {
namespace {
namespace message_ack_test {

using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;
using test_support::stanza;

// Fills just the fields the replies depend on. The chat must be a valid ChatId, since the parse
// result is unwrapped without a check.
XmppMessage built(std::string_view chat, std::string stanza_id, bool outgoing = false) {
  XmppMessage message{.id = "m1", .chat_id = ChatId::from_str(chat).value()};
  message.stanza_id = std::move(stanza_id);
  message.is_outgoing = outgoing;
  return message;
}

TEST(AckContextTest, RepliesOwedForABuiltMessage) {
  const char* kRequest = "<request xmlns='urn:xmpp:receipts'/>";
  const char* kMarkable = "<markable xmlns='urn:xmpp:chat-markers:0'/>";
  struct Case {
    const char* name;
    std::string message;
    XmppMessage built;
    // Null demands an empty list of replies.
    const char* reply;
  };
  // A message without a type is answered with type 'chat', so the first two rows expect the same
  // reply. The room marker row asks for a marker and a receipt and gets the marker alone, with id
  // 'sid-1' from the record instead of the stanza's 'abc', sent to the bare room and not to the
  // occupant.
  const Case cases[] = {
      {"receipt to the full jid",
       std::string("<message type='chat' id='abc' from='romeo@example.net/orchard'><body>hi"
                   "</body>") +
           kRequest + "</message>",
       built("romeo@example.net", ""),
       "<message type='chat' to='romeo@example.net/orchard'><received "
       "xmlns='urn:xmpp:receipts' id='abc'/></message>"},
      {"normal message is treated like chat",
       std::string("<message id='abc' from='romeo@example.net/orchard'>") + kRequest + "</message>",
       built("romeo@example.net", ""),
       "<message type='chat' to='romeo@example.net/orchard'><received "
       "xmlns='urn:xmpp:receipts' id='abc'/></message>"},
      {"no id, no receipt",
       std::string("<message type='chat' from='romeo@example.net/orchard'>") + kRequest +
           "</message>",
       built("romeo@example.net", ""), nullptr},
      {"no from, no receipt",
       std::string("<message type='chat' id='abc'>") + kRequest + "</message>",
       built("romeo@example.net", ""), nullptr},
      {"one-to-one markable gets no marker",
       std::string("<message type='chat' id='abc' from='romeo@example.net/orchard'>") + kMarkable +
           "</message>",
       built("romeo@example.net", "sid-1"), nullptr},
      {"marker in a room names the room's stanza id",
       std::string("<message type='groupchat' id='abc' from='coven@chat.shakespeare.lit/hag'>") +
           kMarkable + kRequest + "</message>",
       built("coven@chat.shakespeare.lit", "sid-1"),
       "<message type='groupchat' to='coven@chat.shakespeare.lit'><received "
       "xmlns='urn:xmpp:chat-markers:0' id='sid-1'/></message>"},
      {"room message without stanza id",
       std::string("<message type='groupchat' id='abc' from='coven@chat.shakespeare.lit/hag'>") +
           kMarkable + "</message>",
       built("coven@chat.shakespeare.lit", ""), nullptr},
      {"room never gets a receipt",
       std::string("<message type='groupchat' id='abc' from='coven@chat.shakespeare.lit/hag'>") +
           kRequest + "</message>",
       built("coven@chat.shakespeare.lit", "sid-1"), nullptr},
      {"outgoing gets nothing",
       std::string("<message type='chat' id='abc' from='juliet@example.com'>") + kRequest +
           "</message>",
       built("romeo@example.net", "", true), nullptr},
  };
  for (const auto& c : cases) {
    auto replies = AckContext::capture(stanza(c.message)).build_replies(c.built);
    std::vector<xmpp::Element> expected;
    if (c.reply) expected.push_back(stanza(c.reply));
    // Comparing the lists also checks their length, so a second, unexpected reply fails the row.
    EXPECT_EQ(replies, expected) << c.name;
  }
}

}  // namespace message_ack_test
}  // namespace
}  // namespace tessarin_proto::engine::inbound::message
