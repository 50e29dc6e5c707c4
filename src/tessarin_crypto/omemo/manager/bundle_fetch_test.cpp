/*
 * Checks how a bundle is requested, which item of the answer is taken and which failures carry the
 * UnusableBundle marker. Each test fills the bundle node of one fixed device, fetches through a
 * fresh manager and looks at the bundle, the error or the recorded request. The tests run for both
 * versions, whose rules for choosing an item differ.
 */
#include <gtest/gtest.h>

#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"

namespace {
namespace bundle_fetch_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;
using xmpp::Element;

constexpr const char* kB = "b@x";
constexpr std::uint32_t kDevice = 31;

class BundleFetchTest : public ManagerTest {
 protected:
  void put(std::optional<std::string> id, Element payload) {
    // Appends, so the order of the calls is the order of the items in the answer; the tests on
    // item choice depend on it.
    transport_.nodes[{kB, bundle_node(ns(), kDevice)}].push_back(
        {std::move(id), std::move(payload)});
  }
  base::Result<OmemoBundle> fetch() {
    OmemoManager m = manager();
    return block(m.fetch_bundle(kB, kDevice, ns()));
  }
};

TEST_P(BundleFetchTest, ItemChoice) {
  auto a = generate();
  auto b = generate();
  // The id under which each version expects the bundle: the device number, here 31, or the fixed
  // name of the legacy item.
  const std::string own_item = omemo2() ? std::to_string(kDevice) : "current";
  // Legacy: "current" after another item wins; OMEMO 2: the device's item after another one.
  put("other", bundle_element(ns(), a));
  // Put second on purpose: taking simply the first item would return the identity key of a, not of
  // b.
  put(own_item, bundle_element(ns(), b));
  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->identity_key, b.identity_public);
  EXPECT_EQ(fetched->device_id, kDevice);  // whatever the element says

  // Without the device's item: legacy takes the first item with a payload, OMEMO 2 none.
  transport_.remove(kB, bundle_node(ns(), kDevice), own_item);
  auto without = fetch();
  if (omemo2()) {
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().message(),
              "bundle response has no usable payload for b@x/31; preferred_item=31 "
              "response_items=[\"other\"]");
    const auto* marker = without.error().find<UnusableBundle>();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->device, kDevice);
  } else {
    ASSERT_TRUE(without) << without.error().to_string();
    EXPECT_EQ(without->identity_key, a.identity_public);
  }
}

TEST_P(BundleFetchTest, SingleItemWithoutIdIsAccepted) {
  auto a = generate();
  // Some answers carry no item id. A lone item is then accepted even by OMEMO 2, which otherwise
  // goes by the id.
  put(std::nullopt, bundle_element(ns(), a));
  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->prekeys.size(), a.prekeys.size());
}

TEST_P(BundleFetchTest, MalformedBundleCarriesTheMarker) {
  Element bundle = bundle_element(ns(), generate());
  // A copy with the same name and namespace but without the identity key, so that parsing gets as
  // far as the missing child and names it in the error.
  Element stripped(bundle.name(), bundle.ns());
  const std::string identity = omemo2() ? "ik" : "identityKey";
  for (const auto& child : bundle.children()) {
    if (child.name() != identity) stripped.append(child);
  }
  put(omemo2() ? std::to_string(kDevice) : "current", stripped);
  auto fetched = fetch();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "malformed bundle for b@x/31: missing <" + identity +
                                           ">; namespace=" + ns_uri(ns()) +
                                           " preferred_item=" + (omemo2() ? "31" : "current"));
  EXPECT_TRUE(fetched.error().has<UnusableBundle>());
}

TEST_P(BundleFetchTest, EmptyResultAndAbsentNode) {
  auto absent = fetch();
  ASSERT_FALSE(absent);
  // The transport's own error comes through, so callers can still recognise an absent node; it
  // says nothing against the device's bundle and has no marker.
  EXPECT_TRUE(is_absent_node(absent.error()));
  EXPECT_FALSE(absent.error().has<UnusableBundle>());

  // Answers with success but without an element, a third outcome beside an answer and an error. It
  // needs a manager of its own, as the fixture's is tied to the scripted transport.
  class EmptyResult : public ScriptedTransport {
    rt::Task<base::Result<std::optional<Element>>> iq(std::optional<std::string>, Element,
                                                      IqKind) override {
      co_return std::optional<Element>();
    }
  } empty;
  OmemoManager m(kMe, pool(), empty);
  auto none = block(m.fetch_bundle(kB, kDevice, ns()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no bundle published for b@x/31");
  EXPECT_FALSE(none.error().has<UnusableBundle>());
}

TEST_P(BundleFetchTest, RequestShape) {
  put(std::nullopt, bundle_element(ns(), generate()));
  (void)fetch();
  // A fetch costs exactly one request; there is no second try under another item id.
  ASSERT_EQ(transport_.iqs.size(), 1u);
  const Element* items = transport_.iqs[0].child("items", kPubsub);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->attr("node"), bundle_node(ns(), kDevice));
  if (omemo2()) {
    EXPECT_EQ(items->child("item", kPubsub)->attr("id"), "31");
    EXPECT_FALSE(items->attr("max_items"));
  } else {
    // Legacy asks for the latest item without naming one, which is why the choice is made on the
    // answer; OMEMO 2 names the item in the request and sets no limit.
    EXPECT_EQ(items->attr("max_items"), "1");
    EXPECT_EQ(items->child("item", kPubsub), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(BothVersions, BundleFetchTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);

}  // namespace bundle_fetch_test
}  // namespace
