/*
 * Checks how device lists are fetched, stored and subscribed to, and how a publish recovers when
 * the node's configuration gets in its way. The scripted transport plays the server: tests fill
 * its nodes, configurations and refusals, run one manager call to its end with block, and then
 * read back the store or the IQs it recorded. Small subclasses replace iq where an answer is
 * needed that the script does not give. The list tests run for both OMEMO namespaces; the
 * configuration tests run once, as they use made-up nodes.
 */
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"

namespace {
namespace device_lists_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;
using xmpp::Element;

constexpr const char* kB = "b@x";

class DeviceListsTest : public ManagerTest {
 protected:
  Element list_of(OmemoNamespace ns, std::vector<std::uint32_t> ids) {
    return device_list_element(ns, ids);
  }
  // Sorted, so comparisons do not depend on the order of rows. A read error throws, as an empty
  // list would pass for a cleared store.
  std::vector<std::uint32_t> stored_active() {
    auto s = store();
    auto ids = block(s.load_device_list(kB));
    if (!ids) throw std::runtime_error(ids.error().to_string());
    std::ranges::sort(*ids);
    return *ids;
  }
};

TEST_P(DeviceListsTest, ItemChoiceAndStore) {
  const OmemoNamespace other = omemo2() ? OmemoNamespace::Legacy : OmemoNamespace::Omemo2;
  // One server answer with its two effects: what the caller gets and what the store holds
  // afterwards. These can differ, so they are checked separately.
  struct ListCase {
    std::vector<std::pair<std::optional<std::string>, Element>> items;
    std::string outcome;  // ids, or the error
    std::vector<std::uint32_t> stored;
  };
  // Beside the valid 5 the list has an id that is no number and a second 5. The first is dropped;
  // the repeated one comes back to the caller as "5,5" but is stored once.
  Element with_bad_id = list_of(ns(), {5});
  with_bad_id.append(Element("device", ns_uri(ns())).set_attr("id", "x"));
  with_bad_id.append(Element("device", ns_uri(ns())).set_attr("id", "5"));
  // In order: "current" wins over another item, a lone item with a different id is accepted, bad
  // ids are skipped, an empty node clears the store, and a list of the other version is an error
  // that leaves device 9 in place.
  const std::vector<ListCase> cases = {
      {{{"old", list_of(ns(), {1})}, {"current", list_of(ns(), {2})}}, "2", {2}},
      {{{"abc", list_of(ns(), {3, 4})}}, "3,4", {3, 4}},
      {{{"current", with_bad_id}}, "5,5", {5}},
      {{}, "", {}},
      {{{"current", list_of(other, {6})}},
       "OMEMO device-list response for b@x contained no usable list",
       {9}},
  };
  for (const auto& c : cases) {
    // What the store held before: device 9 only.
    ASSERT_TRUE(block(store().replace_device_list(kB, {9})));
    transport_.nodes.erase({kB, list_node(ns())});
    // The subscript creates the node even if the case has no items. That makes it present but
    // empty, which is a valid answer, unlike the absent node tested below.
    auto& node = transport_.nodes[{kB, list_node(ns())}];
    for (const auto& [id, payload] : c.items) node.push_back({id, payload});
    OmemoManager m = manager();
    auto fetched = block(m.fetch_device_list(kB, ns()));
    std::string outcome;
    if (fetched) {
      // Joins the ids in the order returned, so 3 and 4 become "3,4" and an empty list becomes "",
      // distinct from an error text.
      for (std::size_t i = 0; i < fetched->size(); ++i) {
        outcome += (i ? "," : "") + std::to_string((*fetched)[i]);
      }
    } else {
      outcome = fetched.error().to_string();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(stored_active(), c.stored) << c.outcome;
  }
}

TEST_P(DeviceListsTest, AbsentNodeAndEmptyResult) {
  OmemoManager m = manager();
  auto absent = block(m.fetch_device_list(kB, ns()));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(is_absent_node(absent.error()));

  // Answers with success but no payload, a third outcome beside an error and an empty node.
  class EmptyResult : public ScriptedTransport {
    rt::Task<base::Result<std::optional<Element>>> iq(std::optional<std::string>, Element,
                                                      IqKind) override {
      co_return std::optional<Element>();
    }
  } empty;
  // A separate manager on the same database, since manager() would use the fixture's transport.
  OmemoManager e(kMe, pool(), empty);
  auto none = block(e.fetch_device_list(kB, ns()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "OMEMO device-list response for b@x carried no pubsub payload");
}

TEST_P(DeviceListsTest, LoadGivesUpAfterTwentySeconds) {
  // Time moves only through advance, so the twenty seconds pass without waiting.
  rt::test_support::PausedClock clock;
  const auto start = clock.now();
  // The request for this node gets no answer, which leaves the time limit as the only way for the
  // task to end.
  transport_.hanging.insert({kB, list_node(ns())});
  OmemoManager m = manager();
  auto handle = rt::spawn(loop_.executor(), m.load_device_list(kB, ns()));
  // The task runs on another executor and has to set its timer first. Advancing earlier would let
  // those seconds pass before the limit starts to count.
  ASSERT_TRUE(clock.wait_for_deadline(start + std::chrono::hours(1)));
  // 19 seconds are too few and one more makes 20, which pins the limit from both sides.
  clock.advance(std::chrono::seconds(19));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(std::chrono::seconds(1));
  auto joined = block(handle.join());
  // Two layers: the outer result tells that the task was joined, the inner one is what the load
  // returned.
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().to_string(), "OMEMO device-list fetch timed out for b@x");
}

TEST_P(DeviceListsTest, SubscribesBothVersionsLegacyFirstAlsoWhenRefused) {
  // The legacy subscription is tried first, so refusing that one shows that an error does not end
  // the loop before OMEMO 2 has had its turn.
  transport_.refused_subscriptions.insert(list_node(OmemoNamespace::Legacy));
  OmemoManager m = manager();
  block(m.subscribe_device_list(kB));
  EXPECT_EQ(transport_.subscriptions, (std::vector<std::pair<std::string, std::string>>{
                                          {kB, "eu.siacs.conversations.axolotl.devicelist"},
                                          {kB, "urn:xmpp:omemo:2:devices"}}));
}

TEST_P(DeviceListsTest, KnownDevicesFromTheStoreAlone) {
  ASSERT_TRUE(block(store().replace_device_list(kB, {3, 4})));
  // The second list replaces the first instead of adding to it: 3 is gone, 4 stays and 5 is new.
  ASSERT_TRUE(block(store().replace_device_list(kB, {4, 5})));
  OmemoManager m = manager();
  auto known = block(m.known_devices(kB, ns()));
  std::ranges::sort(known);
  EXPECT_EQ(known, (std::vector<std::uint32_t>{4, 5}));
  // No request at all may go out, even though the answer could be out of date.
  EXPECT_TRUE(transport_.iqs.empty());
}

INSTANTIATE_TEST_SUITE_P(BothVersions, DeviceListsTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);

// Publishing with the publish options, and the node configuration behind them.
class NodeConfigTest : public ManagerTest {
 protected:
  // Builds a form as a server would offer it: type "form" and a hidden FORM_TYPE, followed by the
  // given fields.
  static Element config_form(std::vector<std::pair<std::string, std::string>> fields) {
    Element x("x", "jabber:x:data");
    x.set_attr("type", "form");
    x.append(Element("field", "jabber:x:data")
                 .set_attr("var", "FORM_TYPE")
                 .set_attr("type", "hidden")
                 .append(Element("value", "jabber:x:data")
                             .append_text("http://jabber.org/protocol/pubsub#node_config")));
    for (const auto& [var, value] : fields) {
      x.append(Element("field", "jabber:x:data")
                   .set_attr("var", var)
                   .append(Element("value", "jabber:x:data").append_text(value)));
    }
    return x;
  }
  // Tells a field that is not in the form, "<absent>", from one without a value, which gives an
  // empty string.
  static std::string field_value(const Element& form, std::string_view var) {
    for (const auto& field : form.children("field", "jabber:x:data")) {
      if (field.attr("var") == var) return field.child_text("value", "jabber:x:data").value_or("");
    }
    return "<absent>";
  }
  // "publish", "config-get", "config-set" for each IQ sent.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& iq : transport_.iqs) {
      if (iq.ns() == kPubsubNs) {
        out.push_back(iq.child("publish", kPubsubNs) ? "publish" : "items");
      } else {
        // Reading and writing a configuration use the same outer element; only the write has a
        // form inside it, so a grandchild tells them apart.
        out.push_back(iq.children().first()->children().first() ? "config-set" : "config-get");
      }
    }
    return out;
  }
};

TEST_F(NodeConfigTest, FirstPublishThatSucceedsSendsOneIq) {
  OmemoManager m = manager();
  // The last argument decides whether the node's item limit is to be raised as well; here it is
  // off.
  ASSERT_TRUE(block(m.publish_open("node", "current", Element("p", "urn:p"), false)));
  EXPECT_EQ(sent(), (std::vector<std::string>{"publish"}));
}

TEST_F(NodeConfigTest, OtherRefusalIsReturnedWithoutReconfiguring) {
  class Forbidding : public ScriptedTransport {
    rt::Task<base::Result<std::optional<Element>>> iq(std::optional<std::string>, Element payload,
                                                      IqKind) override {
      // This override does not call the base class, so it has to record the payload itself for the
      // count below.
      iqs.push_back(payload);
      co_return base::fail("iq error: forbidden");
    }
  } forbidding;
  OmemoManager m(kMe, pool(), forbidding);
  auto published = block(m.publish_open("node", "current", Element("p", "urn:p"), false));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().to_string(), "iq error: forbidden");
  // A single IQ shows that neither a configuration request nor a second publish followed. Only a
  // refusal of the publish options is worth that, as reconfiguring cannot cure a plain
  // "forbidden".
  EXPECT_EQ(forbidding.iqs.size(), 1u);
}

TEST_F(NodeConfigTest, PresenceNodeIsOpenedAndPublishedAgain) {
  base::log::ScopedLogCapture log;
  // Refuses the first publish only, so the second can succeed once the node has been reconfigured.
  transport_.refuse_publish_once.insert("node");
  transport_.configs.emplace("node", config_form({{"pubsub#access_model", "presence"},
                                                  {"pubsub#persist_items", "true"},
                                                  {"pubsub#max_items", "1"},
                                                  {"pubsub#title", "kept"}}));
  OmemoManager m = manager();
  ASSERT_TRUE(block(m.publish_open("node", "current", Element("p", "urn:p"), false)));
  EXPECT_EQ(sent(), (std::vector<std::string>{"publish", "config-get", "config-set", "publish"}));
  const Element& form = transport_.configs.at("node");
  // The form is sent back whole as "submit", with the access model changed and the remaining
  // fields as the server gave them. Leaving out the title would risk losing the owner's setting.
  EXPECT_EQ(form.attr("type"), "submit");
  EXPECT_EQ(field_value(form, "pubsub#access_model"), "open");
  EXPECT_EQ(field_value(form, "pubsub#max_items"), "1");  // not asked for
  EXPECT_EQ(field_value(form, "pubsub#title"), "kept");
  EXPECT_EQ(field_value(form, "FORM_TYPE"), "http://jabber.org/protocol/pubsub#node_config");
  EXPECT_TRUE(log.contains(base::log::Level::Info, kManagerLogTarget,
                           "OMEMO pubsub node node refused our publish options; reconfiguring"));
  EXPECT_EQ(transport_.nodes.at({kMe, "node"}).size(), 1u);
}

TEST_F(NodeConfigTest, ConfigurationAlreadyRightIsNotSentBack) {
  transport_.refuse_publish_once.insert("node");
  transport_.configs.emplace("node", config_form({{"pubsub#access_model", "open"},
                                                  {"pubsub#persist_items", "true"},
                                                  {"pubsub#max_items", "max"}}));
  OmemoManager m = manager();
  // With the flag set the wanted limit is "max", which the node already has along with open
  // access. Nothing differs, so the write is left out, but the publish is still repeated.
  ASSERT_TRUE(block(m.publish_open("node", std::nullopt, Element("p", "urn:p"), true)));
  EXPECT_EQ(sent(), (std::vector<std::string>{"publish", "config-get", "publish"}));
}

TEST_F(NodeConfigTest, MaxItemsOnlyWithTheFlagAndMissingFieldsNotAdded) {
  transport_.configs.emplace("node", config_form({{"pubsub#max_items", "1"}}));
  OmemoManager m = manager();
  // Calls the configuration step directly, without a publish before it. The form offers only the
  // item limit: that field is changed, and no access model is added, since the server did not
  // offer one.
  ASSERT_TRUE(block(m.configure_node_open("node", true)));
  EXPECT_EQ(field_value(transport_.configs.at("node"), "pubsub#max_items"), "max");
  EXPECT_EQ(field_value(transport_.configs.at("node"), "pubsub#access_model"), "<absent>");
}

TEST_F(NodeConfigTest, ConfigurationWithoutPayloadStillPublishesAgain) {
  base::log::ScopedLogCapture log;
  class NoConfig : public ScriptedTransport {
    rt::Task<base::Result<std::optional<Element>>> iq(std::optional<std::string> target,
                                                      Element payload, IqKind kind) override {
      // Publishes are in the plain pubsub namespace and go on to the base class. What remains is
      // the configuration request, which is recorded here and answered without a payload.
      if (payload.ns() != kPubsubNs) {
        iqs.push_back(payload);
        co_return std::optional<Element>();
      }
      auto answer = ScriptedTransport::iq(std::move(target), std::move(payload), kind);
      co_return co_await std::move(answer);
    }
  } no_config;
  no_config.refuse_publish_once.insert("node");
  OmemoManager m(kMe, pool(), no_config);
  ASSERT_TRUE(block(m.publish_open("node", "current", Element("p", "urn:p"), false)));
  // Publish, configuration request, publish: with no form to fill in there is nothing to write
  // back. The failed step is logged as a warning and does not keep the second publish from going
  // out.
  EXPECT_EQ(no_config.iqs.size(), 3u);
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                           "OMEMO pubsub node node reconfigure failed: missing PubSub node "
                           "configuration"));
}

}  // namespace device_lists_test
}  // namespace
