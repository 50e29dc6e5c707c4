/*
 * Compares the stanzas of the push builders with literal XML and runs the VAPID reply parser over
 * a table of good and broken replies. Expected text goes through xml() and to_string() too, so it
 * is compared in serialised form and the literals may use single quotes. Small helpers write the
 * repeated parts of the commands, forms and replies, and their defaults describe a valid reply
 * that a case then breaks in one place.
 */
#include "tessarin_proto/managed_client_push.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "xmpp/xml_test_support.hpp"

namespace tessarin_proto::managed_client {
namespace {

using xmpp::test_support::xml;

// Taken from the constant, so the expected stanzas follow a change of the configured service. A
// std::string is needed to join it to the literals.
const std::string kService(kPushServiceJid);

TEST(PushCommands, EnableNamesTheServiceNodeAndModuleWithOptionalRoomFilter) {
  auto iq = build_enable_iq("push-enable-1", "node-7", "unifiedpush");
  ASSERT_TRUE(iq) << iq.error().to_string();
  // Stops before </enable>, so that the first comparison can close the element at once and the
  // second can put the filter inside it.
  const std::string enable_open =
      "<iq xmlns='jabber:client' type='set' id='push-enable-1'>"
      "<enable xmlns='urn:xmpp:push:0' jid='" +
      kService +
      "' node='node-7'><x xmlns='jabber:x:data' type='submit'>"
      "<field var='FORM_TYPE' type='hidden'>"
      "<value>http://jabber.org/protocol/pubsub#publish-options</value></field>"
      "<field var='pushModule' type='text-single'><value>unifiedpush</value></field></x>";
  EXPECT_EQ(iq->to_string(), xml(enable_open + "</enable></iq>").to_string());

  // The rules are positional: room, nick, never. True must come out as allow='never' and false as
  // allow='mentioned'.
  ASSERT_TRUE(append_groupchat_filter(
      *iq, {{"muted@rooms.example", "me", true}, {"loud@rooms.example", "me2", false}}));
  EXPECT_EQ(iq->to_string(),
            xml(enable_open + "<groupchat xmlns='tigase:push:filter:groupchat:0'>"
                              "<room jid='muted@rooms.example' allow='never' nick='me'/>"
                              "<room jid='loud@rooms.example' allow='mentioned' nick='me2'/>"
                              "</groupchat></enable></iq>")
                .to_string());

  // Without rules the call must still succeed and leave a filter element with nothing in it, not
  // leave the element out.
  auto empty = build_enable_iq("push-enable-2", "n", "ubports");
  ASSERT_TRUE(empty && append_groupchat_filter(*empty, {}));
  const auto* groupchat = empty->child("enable", kPushNs)->child("groupchat", kGroupchatFilterNs);
  ASSERT_TRUE(groupchat);
  EXPECT_TRUE(groupchat->nodes().empty());
}

TEST(PushCommands, FilterRefusesAnIqThatIsNotASet) {
  auto iq = build_enable_iq("push-enable-1", "node", "unifiedpush");
  ASSERT_TRUE(iq);
  // The enable builder only makes requests of type set, so the wrong type is put in afterwards.
  iq->set_attr("type", "get");
  // Kept to show that the refused call changed nothing, not merely that it reported an error.
  const std::string before = iq->to_string();
  auto appended = append_groupchat_filter(*iq, {{"r@rooms.example", "me", false}});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().to_string(), "enable iq was not a type='set' iq");
  EXPECT_EQ(iq->to_string(), before);
}

// Both stanzas are compared whole, so an empty node='' on the second would fail as well as a
// missing one on the first.
TEST(PushCommands, DisableWritesTheNodeOnlyWhenGiven) {
  auto with_node = build_disable_iq("push-disable-1", "node-7");
  auto without = build_disable_iq("push-disable-2", std::nullopt);
  ASSERT_TRUE(with_node && without);
  EXPECT_EQ(with_node->to_string(), xml("<iq xmlns='jabber:client' type='set' id='push-disable-1'>"
                                        "<disable xmlns='urn:xmpp:push:0' jid='" +
                                        kService + "' node='node-7'/></iq>")
                                        .to_string());
  EXPECT_EQ(without->to_string(), xml("<iq xmlns='jabber:client' type='set' id='push-disable-2'>"
                                      "<disable xmlns='urn:xmpp:push:0' jid='" +
                                      kService + "'/></iq>")
                                      .to_string());
}

TEST(PushCommands, ServiceCommandsExecuteTheirNodeWithTheirForm) {
  auto validation = build_push_validation_iq("push-validation-1", "ch4ll");
  auto challenge =
      build_push_challenge_request_iq("push-challenge-request-1", "unifiedpush", "tok");
  auto vapid = build_push_vapid_key_iq("push-vapid-key-1");
  ASSERT_TRUE(validation && challenge && vapid);
  // Leaves the command element open: the caller adds the form, if the command has one, and then
  // the closing tags.
  const auto head = [&](std::string id, std::string node) {
    return "<iq xmlns='jabber:client' type='set' id='" + id + "' to='" + kService +
           "'><command xmlns='http://jabber.org/protocol/commands' node='" + node +
           "' action='execute'>";
  };
  // Puts FORM_TYPE ahead of the fields, as the builders do; the fields must be listed in the order
  // the builder adds them.
  const auto form = [](std::string node, std::string fields) {
    return "<x xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' type='hidden'><value>" +
           node + "</value></field>" + fields + "</x>";
  };
  // The lambdas take std::string, and a string_view does not convert to it implicitly.
  const std::string validate(kValidateNode), request(kChallengeNode), key(kVapidKeyNode);
  EXPECT_EQ(
      validation->to_string(),
      xml(head("push-validation-1", validate) +
          form(validate, "<field var='challenge' type='text-single'><value>ch4ll</value></field>") +
          "</command></iq>")
          .to_string());
  EXPECT_EQ(challenge->to_string(),
            xml(head("push-challenge-request-1", request) +
                form(request,
                     "<field var='module' type='text-single'><value>unifiedpush</value></field>"
                     "<field var='token' type='text-single'><value>tok</value></field>") +
                "</command></iq>")
                .to_string());
  // No form is added here: the key command must have no <x/> child, not even an empty one.
  EXPECT_EQ(vapid->to_string(), xml(head("push-vapid-key-1", key) + "</command></iq>").to_string());
}

// A valid key: an uncompressed P-256 point, base64url without padding.
std::string point(std::size_t size = 65, char first = '\x04') {
  // The filler byte has no meaning. The parser looks only at the size and the first byte, which
  // are the two things a case can vary.
  std::string bytes(size, '\x5a');
  bytes[0] = first;
  // The encoder writes the standard alphabet with padding, so the text is turned into the URL form
  // by hand. 65 bytes encode to 88 characters with one "=", which leaves 87; 64 bytes have two "="
  // and leave 86; 66 bytes have none and keep 88.
  std::string text = base::base64::encode(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string vapid_result(std::string status, std::string fields,
                         std::string form_type = std::string(kVapidKeyNode),
                         std::string form_kind = "result", std::string extra = "") {
  // `extra` goes in front of the form as a sibling, which is how a case gives the command a second
  // child.
  return "<command xmlns='http://jabber.org/protocol/commands' node='" +
         std::string(kVapidKeyNode) + "' status='" + status + "'>" + extra +
         "<x xmlns='jabber:x:data' type='" + form_kind +
         "'><field var='FORM_TYPE' type='hidden'><value>" + form_type + "</value></field>" +
         fields + "</x></command>";
}

std::string vapid_field(std::string value) {
  return "<field var='vapid'><value>" + value + "</value></field>";
}

TEST(PushCommands, VapidKeyResultIsReadStrictly) {
  const std::string key = point();
  struct Case {
    std::string name;
    std::string xml;
    std::string error;  // empty: the key is read
  };
  // The first row is the valid reply and each later one breaks a single thing. They follow the
  // order of the parser's checks: the command and its children, the form, its type and fields, the
  // number of keys and values, and last the key's bytes. The "padded" row adds the one "=" that
  // would correctly pad 87 characters to 88, so only the ban on padding refuses it. The "standard
  // alphabet" row swaps one character for "+" and keeps the length.
  const std::vector<Case> cases{
      {"valid", vapid_result("completed", vapid_field(key)), ""},
      {"executing", vapid_result("executing", vapid_field(key)),
       "malformed VAPID key command result"},
      {"two children",
       vapid_result("completed", vapid_field(key), std::string(kVapidKeyNode), "result",
                    "<note xmlns='http://jabber.org/protocol/commands'/>"),
       "malformed VAPID key command result"},
      {"no form",
       "<command xmlns='http://jabber.org/protocol/commands' node='" + std::string(kVapidKeyNode) +
           "' status='completed'><x xmlns='urn:other'/></command>",
       "malformed VAPID key form: not a data form: <x> in urn:other"},
      {"form of type form",
       vapid_result("completed", vapid_field(key), std::string(kVapidKeyNode), "form"),
       "malformed VAPID key form"},
      {"other form type", vapid_result("completed", vapid_field(key), "urn:other"),
       "malformed VAPID key form"},
      {"extra field", vapid_result("completed", vapid_field(key) + "<field var='note'/>"),
       "malformed VAPID key form"},
      {"field without var", vapid_result("completed", vapid_field(key) + "<field type='fixed'/>"),
       "malformed VAPID key form"},
      {"no key field", vapid_result("completed", ""), "missing VAPID public key"},
      {"two key fields", vapid_result("completed", vapid_field(key) + vapid_field(key)),
       "missing VAPID public key"},
      {"key over two values",
       vapid_result("completed", "<field var='vapid'><value>" + key.substr(0, 40) +
                                     "</value><value>" + key.substr(40) + "</value></field>"),
       "missing VAPID public key"},
      {"64 bytes", vapid_result("completed", vapid_field(point(64))), "invalid VAPID public key"},
      {"66 bytes", vapid_result("completed", vapid_field(point(66))), "invalid VAPID public key"},
      {"compressed point", vapid_result("completed", vapid_field(point(65, '\x02'))),
       "invalid VAPID public key"},
      {"padded", vapid_result("completed", vapid_field(key + "=")), "invalid VAPID public key"},
      {"standard alphabet",
       vapid_result("completed", vapid_field(std::string(key).replace(10, 1, "+"))),
       "invalid VAPID public key"},
  };
  // All rows share one test, so the messages carry the row's name. A failed ASSERT ends the loop
  // and leaves the later rows unrun, while a failed EXPECT goes on.
  for (const auto& c : cases) {
    auto element = xmpp::Element::parse(c.xml);
    ASSERT_TRUE(element) << c.name << ": " << element.error().to_string();
    auto parsed = parse_push_vapid_key_result(*element);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().to_string();
      // The key comes back as the text that was sent, not as decoded bytes.
      EXPECT_EQ(*parsed, key);
    } else {
      // Has to be an ASSERT, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(parsed) << c.name;
      // The whole text must match. In the "no form" row that includes the reason given by the data
      // form parser, so a change of its wording shows up here.
      EXPECT_EQ(parsed.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(PushCommands, DiscoRequestNeedsAValidTarget) {
  auto request = build_disco_request("conference.example.org", "disco-1");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->to_string(),
            xml("<iq xmlns='jabber:client' type='get' id='disco-1' to='conference.example.org'>"
                "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>")
                .to_string());
  // The space makes the domain invalid. Like the empty target below, it must give nothing, not an
  // iq without `to`, which the account's own server would answer itself.
  EXPECT_FALSE(build_disco_request("bad target.example", "disco-2"));
  EXPECT_FALSE(build_disco_request("", "disco-3"));
}

}  // namespace
}  // namespace tessarin_proto::managed_client
