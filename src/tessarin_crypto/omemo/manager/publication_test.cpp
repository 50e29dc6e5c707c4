/*
 * Runs the whole publication pass against a fake transport and a test database, once for each
 * OMEMO version. A test usually prepares a device, edits the key tables through SQL, runs the
 * pass, and then compares the stored rows, the last published items and the captured log. The
 * transport records the IQs sent and keeps published items between passes, so tests that count
 * publishes clear the recorded IQs first. Cases that hold for one version skip the other. The
 * refresh after prekey use and the diagnostic routines are covered as well.
 */
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace {
namespace publication_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;
using xmpp::Element;

constexpr std::int64_t kDay = 86400;

// Adds the publication helpers to the shared manager fixture. They work through the fixture's
// transport and store, so a test can change either one between two passes.
class PublicationTest : public ManagerTest {
 protected:
  // Builds a new manager for every pass, so what carries over from one pass to the next comes from
  // the store and the transport, much as after a restart.
  base::Result<void> pass() {
    OmemoManager m = manager();
    return block(m.publish_own_identity_ns(ns()));
  }
  // Throws rather than returning 0, so a test that forgot to create a device fails at once.
  std::uint32_t own_id() {
    auto own = block(store().load_own_device_id());
    if (!own || !*own) throw std::runtime_error("no own device");
    return **own;
  }
  // Our bundle as last published.
  OmemoBundle published_bundle() {
    // The last item in the node is the latest publish. A node that was never published makes at()
    // throw, which fails the test.
    const std::uint32_t own = own_id();
    const auto& items = transport_.nodes.at({kMe, bundle_node(ns(), own)});
    auto parsed = device::parse_bundle(ns(), own, items.back().payload);
    if (!parsed) throw std::runtime_error(parsed.error().to_string());
    return *parsed;
  }
  // Counts the publishes among the IQs recorded since the list was last cleared, not those of the
  // latest pass alone.
  std::size_t publishes_to(const std::string& node) const {
    std::size_t n = 0;
    for (const auto& iq : transport_.iqs) {
      const Element* publish = iq.child("publish", kPubsub);
      if (publish && publish->attr("node") == node) ++n;
    }
    return n;
  }
  // Gives the stored ids in ascending order as one string, such as "1,7,8", so that one comparison
  // checks which rows were kept, added and dropped.
  std::string spk_rows() {
    return query_text(
               "SELECT group_concat(signed_prekey_id, ',') FROM (SELECT signed_prekey_id FROM "
               "omemo_signed_prekeys WHERE account='me@x' AND namespace='" +
               ns_uri(ns()) + "' ORDER BY signed_prekey_id)")
        .value_or("");
  }
  // Sets the age relative to the database clock at the time of the call, so the rotation threshold
  // can be tested without waiting.
  void age_spk(std::uint32_t id, std::int64_t seconds) {
    exec("UPDATE omemo_signed_prekeys SET created_ts = unixepoch() - " + std::to_string(seconds) +
         " WHERE account='me@x' AND namespace='" + ns_uri(ns()) +
         "' AND signed_prekey_id=" + std::to_string(id));
  }
  // A signed prekey under `id` signed by another identity than ours.
  void store_foreign_spk(std::uint32_t id) {
    // The record is well formed, but its signature was made with another identity's key and does
    // not verify against ours. A check that merely looks for a signature passes it, while building
    // a session from it fails.
    auto other = generate(0);
    auto protocol = session::SignalProtocol::create();
    auto record = protocol->regenerate_signed_prekey_record(other.identity_key_pair.view(), id);
    ASSERT_TRUE(record);
    ASSERT_TRUE(block(store().store_signed_prekey(id, *record)));
  }
};

// Follows three passes of one account: the first creates everything, the second must keep the
// device id, and the third reacts to a changed label.
TEST_P(PublicationTest, FreshAccountPublishesBundleAndList) {
  ASSERT_TRUE(pass());
  const std::uint32_t own = own_id();
  const OmemoBundle bundle = published_bundle();
  EXPECT_EQ(bundle.prekeys.size(), 100u);
  EXPECT_EQ(bundle.signed_prekey_id, 1u);
  // The publish asks for as many items as the node may hold only where one node holds all.
  const Element& publish = transport_.iqs[1];
  ASSERT_TRUE(publish.child("publish", kPubsub));
  EXPECT_EQ(publish.to_string().find("pubsub#max_items") != std::string::npos, omemo2());
  // OMEMO 2 names the item after the device, while legacy uses a fixed name because its node
  // already belongs to one device.
  EXPECT_EQ(transport_.nodes.at({kMe, bundle_node(ns(), own)}).back().id,
            omemo2() ? std::to_string(own) : "current");
  const auto& list = transport_.nodes.at({kMe, list_node(ns())}).back().payload;
  const auto entries = device::parse_device_list_entries(list, omemo2());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, own);
  EXPECT_EQ(entries[0].label_signature.has_value(), omemo2());

  // An unchanged list is not published again; the bundle is, on every pass.
  transport_.iqs.clear();
  ASSERT_TRUE(pass());
  EXPECT_EQ(own_id(), own);
  EXPECT_EQ(publishes_to(list_node(ns())), 0u);
  EXPECT_EQ(publishes_to(bundle_node(ns(), own)), 1u);

  // A new label of our own: the list is published again, freshly signed.
  if (omemo2()) {
    ASSERT_TRUE(block(tessarin_data::db::app_state::set(
        pool(), std::string(tessarin_data::db::app_state::kOmemoDeviceLabel), "Kitchen")));
    ASSERT_TRUE(pass());
    // The IQs were not cleared after the second pass, which sent no list, so this one publish
    // comes from the relabelling.
    EXPECT_EQ(publishes_to(list_node(ns())), 1u);
    const auto relabelled = device::parse_device_list_entries(
        transport_.nodes.at({kMe, list_node(ns())}).back().payload, true);
    EXPECT_EQ(relabelled[0].label, "Kitchen");
    EXPECT_NE(relabelled[0].label_signature, entries[0].label_signature);
  }
}

// A timeout does not say that the list node is absent, so the pass must not pick a device id that
// may already be in use.
TEST_P(PublicationTest, OwnListFetchFailureDefersTheFirstPublish) {
  transport_.refusals[{kMe, list_node(ns())}] = "IQ timed out";
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "OMEMO " + ns_uri(ns()) +
                " own device-list fetch failed (IQ timed out); deferring the first publish so a "
                "new device id can be checked for collisions");
  // Nothing was persisted either, so the next pass starts again as a first publish.
  EXPECT_FALSE(*block(store().load_own_device_id()));
}

// The device id is still stored, so the pass takes the republish path, and it is there that the
// 100 prekeys are made again.
TEST_P(PublicationTest, EmptyPrekeyTableIsRefilled) {
  own_device();
  exec("DELETE FROM omemo_prekeys");
  ASSERT_TRUE(pass());
  EXPECT_EQ(published_bundle().prekeys.size(), 100u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_prekeys WHERE account='me@x'"), 100);
}

// The same loss ends differently. Legacy makes a new key because its bundle cannot be assembled
// for the trial, while OMEMO 2 has no row to rotate from. The pass itself succeeds in both cases.
TEST_P(PublicationTest, MissingSignedPrekey) {
  base::log::ScopedLogCapture log;
  own_device();
  exec("DELETE FROM omemo_signed_prekeys");
  ASSERT_TRUE(pass());
  if (omemo2()) {
    // Nothing to rotate; the republish fails, the device is still announced.
    EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                             "OMEMO urn:xmpp:omemo:2 bundle republish failed: no signed prekey "
                             "stored"));
    EXPECT_EQ(publishes_to(list_node(ns())), 1u);
  } else {
    // The legacy check fails and a first signed prekey is made.
    EXPECT_EQ(spk_rows(), "1");
    EXPECT_EQ(published_bundle().signed_prekey_id, 1u);
  }
}

TEST_P(PublicationTest, LegacyBundleFailingTheCheckGetsTheNextSignedPrekey) {
  if (omemo2()) GTEST_SKIP() << "OMEMO 2 rotates by age instead";
  own_device();
  // Id 7 leaves a gap after the device's own id 1, which shows that the next id is counted from
  // the highest one and not from the number of rows.
  store_foreign_spk(7);
  ASSERT_TRUE(pass());
  EXPECT_EQ(spk_rows(), "1,7,8");
  EXPECT_EQ(published_bundle().signed_prekey_id, 8u);
  // Now good: no further one.
  ASSERT_TRUE(pass());
  EXPECT_EQ(spk_rows(), "1,7,8");
}

// Walks through the age limits in order: just under 28 days, exactly 28 days beside an expired
// row, and a creation time in the future.
TEST_P(PublicationTest, RotationByAge) {
  if (!omemo2()) GTEST_SKIP() << "legacy signed prekeys are never rotated by age";
  base::log::ScopedLogCapture log;
  own_device();
  // A day short of the age: kept.
  age_spk(1, 2419199);
  ASSERT_TRUE(pass());
  EXPECT_EQ(spk_rows(), "1");
  // Older rows beside it: 60 days (pruned after the rotation) and 30 days (kept).
  store_foreign_spk(0);  // stands for an old row; its signature is not looked at here
  // 60 days are 5184000 seconds, beyond the pruning limit of 4838400. Row 1, at exactly 28 days,
  // starts the rotation but is far from that limit, so 1 and the new 2 remain.
  age_spk(0, 60 * kDay);
  age_spk(1, 2419200);
  const auto sessions_before = count("SELECT COUNT(*) FROM omemo_identities");
  ASSERT_TRUE(pass());
  EXPECT_EQ(spk_rows(), "1,2");
  EXPECT_EQ(published_bundle().signed_prekey_id, 2u);
  EXPECT_TRUE(log.contains(base::log::Level::Info, kManagerLogTarget,
                           "OMEMO:2 rotated signed prekey 1 to 2"));
  EXPECT_TRUE(log.contains(base::log::Level::Info, kManagerLogTarget,
                           "OMEMO:2 dropped 1 expired signed prekeys"));
  // Rotation must not touch the identity table, so its row count stays the same.
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_identities"), sessions_before);

  // A future created_ts: no rotation.
  exec("UPDATE omemo_signed_prekeys SET created_ts = unixepoch() + 1000");
  ASSERT_TRUE(pass());
  EXPECT_EQ(spk_rows(), "1,2");
}

// A creation time of 0 makes both rows decades old. The new key is numbered 6, after 5, and then
// both old rows fall under the cutoff.
TEST_P(PublicationTest, RotationOfAnUnagedRowPrunesEveryOldOne) {
  if (!omemo2()) GTEST_SKIP();
  own_device();
  store_foreign_spk(5);
  exec("UPDATE omemo_signed_prekeys SET created_ts = 0");
  ASSERT_TRUE(pass());
  EXPECT_EQ(spk_rows(), "6");
}

// The key with the highest possible id is due for rotation but can have no successor. The pass
// only logs this and goes on publishing that key.
TEST_P(PublicationTest, ExhaustedSignedPrekeyIdsAreReported) {
  if (!omemo2()) GTEST_SKIP();
  base::log::ScopedLogCapture log;
  own_device();
  store_foreign_spk(4294967295u);
  age_spk(4294967295u, 2419200);
  ASSERT_TRUE(pass());
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                           "OMEMO:2 signed-prekey rotation failed: signed prekey ids exhausted"));
  EXPECT_EQ(published_bundle().signed_prekey_id, 4294967295u);
}

// The flag decides whether anything is sent: false sends no IQ, true republishes from the store. A
// failed refresh is reported in the log alone.
TEST_P(PublicationTest, RefreshAfterPrekeyUse) {
  ASSERT_TRUE(pass());
  const std::uint32_t own = own_id();
  transport_.iqs.clear();
  OmemoManager m = manager();
  block(m.refresh_bundle_after_prekey_use(own, ns(), false));
  EXPECT_TRUE(transport_.iqs.empty());

  const std::uint32_t used = published_bundle().prekeys.front().first;
  exec("DELETE FROM omemo_prekeys WHERE prekey_id=" + std::to_string(used));
  block(m.refresh_bundle_after_prekey_use(own, ns(), true));
  const auto bundle = published_bundle();
  // The refresh does not top up a table that still has prekeys: 99 are stored and 99 are
  // published.
  EXPECT_EQ(bundle.prekeys.size(), 99u);
  EXPECT_TRUE(std::ranges::none_of(bundle.prekeys, [&](const auto& p) { return p.first == used; }));

  base::log::ScopedLogCapture log;
  exec("DELETE FROM omemo_signed_prekeys");
  block(m.refresh_bundle_after_prekey_use(own, ns(), true));
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                           "OMEMO " + ns_uri(ns()) +
                               " bundle refresh after prekey use failed: no signed prekey stored"));
}

// Runs the diagnostics without a device, then with a matching bundle, and then with a damaged one.
TEST_P(PublicationTest, SelfTests) {
  base::log::ScopedLogCapture log;
  const std::string prefix = "OMEMO diag[" + ns_uri(ns()) + "]: ";
  OmemoManager m = manager();
  block(m.diagnose_responder(ns()));
  EXPECT_TRUE(
      log.contains(base::log::Level::Warn, kManagerLogTarget, prefix + "error: no own device id"));

  ASSERT_TRUE(pass());
  const std::uint32_t own = own_id();
  // The round trip acts as a receiver, which would normally use up a prekey; the equal count
  // afterwards shows that the stored ones are left alone.
  const auto prekeys_before = count("SELECT COUNT(*) FROM omemo_prekeys");
  block(m.diagnose_responder(ns()));
  EXPECT_TRUE(log.contains(base::log::Level::Debug, kManagerLogTarget,
                           prefix + "responder round-trip vs PUBLISHED bundle: SUCCESS"));
  EXPECT_TRUE(
      log.contains(base::log::Level::Debug, kManagerLogTarget, prefix + "identity match=true"));
  EXPECT_TRUE(log.contains(base::log::Level::Debug, kManagerLogTarget,
                           prefix + "prekeys published=100 mismatched=0 missing_locally=0"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_prekeys"), prekeys_before);

  // Ten published prekeys that are not ours: three lines, all ten counted.
  log.restart();
  OmemoBundle altered = published_bundle();
  // XOR with a non-zero value is sure to change the byte, so exactly ten public keys differ from
  // the stored ones while their ids still match.
  for (int i = 0; i < 10; ++i) altered.prekeys[i].second[5] ^= 0x55;
  transport_.publish(kMe, bundle_node(ns(), own), item_id_for_bundle(ns(), own),
                     device::build_bundle(ns(), altered));
  block(m.diagnose_responder(ns()));
  // Detail lines stop at three to keep the log short, but the summary must still count all ten.
  std::size_t lines = 0;
  for (const auto& line : log.lines()) {
    if (line.find(prefix + "prekey id=") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 3u);
  EXPECT_TRUE(log.contains(prefix + "prekeys published=100 mismatched=10 missing_locally=0"));

  // The OMEMO 2 bundles node beside our device and list.
  log.restart();
  ASSERT_TRUE(block(m.fetch_device_list(kMe, ns())));  // our list as stored
  block(m.diagnose_bundles_node("after publish"));
  if (omemo2()) {
    EXPECT_TRUE(log.contains(base::log::Level::Info, kManagerLogTarget,
                             "OMEMO diag[urn:xmpp:omemo:2]: bundles node after publish: "
                             "node=urn:xmpp:omemo:2:bundles own_device=" +
                                 std::to_string(own) + " items=1 ids=[\"" + std::to_string(own) +
                                 "\"] devicelist=[" + std::to_string(own) + "]"));
  } else {
    // The routine asks for the OMEMO 2 node even in the legacy run, where nobody has published to
    // it, so the query fails.
    EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                             "OMEMO diag[urn:xmpp:omemo:2]: bundles node after publish: "
                             "node=urn:xmpp:omemo:2:bundles query failed: iq error: "
                             "item-not-found"));
  }
}

// Each test above runs once per version, and version_name supplies the suffix that tells the two
// runs apart.
INSTANTIATE_TEST_SUITE_P(BothVersions, PublicationTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);

}  // namespace publication_test
}  // namespace
