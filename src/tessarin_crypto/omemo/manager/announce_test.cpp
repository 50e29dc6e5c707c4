/*
 * Runs the manager against a scripted transport and a test database to pin down when our device is
 * put into the published list, with which label, and when the list must be left alone. The list
 * tests seed a node, announce, then read back the node and the recorded requests; most of them run
 * for both protocol versions. A separate test covers the time limit on repeated announcements. The
 * queue tests insert rows, drain them and check which rows remain, since a remaining row is what
 * brings about another try.
 */
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/label.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace {
namespace announce_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;
using xmpp::Element;

class AnnounceTest : public ManagerTest {
 protected:
  // Our published list: these entries, as the server holds them.
  void publish_own_list(const std::vector<device::OmemoDeviceEntry>& entries) {
    transport_.publish(kMe, list_node(ns()), "current",
                       device::build_device_list_entries(ns(), entries));
  }
  // Counts from the recorded requests, so a list seeded with publish_own_list does not count.
  // Tests that announce more than once clear the recorded requests first to count from that point.
  std::size_t list_publishes() const {
    std::size_t n = 0;
    for (const auto& iq : transport_.iqs) {
      const Element* publish = iq.child("publish", kPubsub);
      if (publish && publish->attr("node") == list_node(ns())) ++n;
    }
    return n;
  }
  // The entries of our list as last published.
  std::vector<device::OmemoDeviceEntry> published_list() {
    // The last item is the newest publish. The at() call throws if the node does not exist, so
    // something must have been published before.
    const auto& items = transport_.nodes.at({kMe, list_node(ns())});
    return device::parse_device_list_entries(items.back().payload, omemo2());
  }
  void set_label(const std::string& label) {
    ASSERT_TRUE(block(tessarin_data::db::app_state::set(
        pool(), std::string(tessarin_data::db::app_state::kOmemoDeviceLabel), label)));
  }
  base::Result<void> announce(std::optional<std::vector<std::uint32_t>> known = std::nullopt) {
    // Without known ids the announcement fetches the published list; given ids take the place of
    // that fetch.
    OmemoManager m = manager();
    return block(m.announce_own_device(ns(), own_device(), std::move(known)));
  }
  // Whether the label signature verifies against our identity key.
  bool signature_verifies(const device::OmemoDeviceEntry& entry) {
    // The results are dereferenced unchecked, so the own identity must exist already; the tests
    // call own_device() first for that. The public half of the pair is brought into its OMEMO 2
    // published form before the check, because that is the key other clients see. An entry lacking
    // the label or the signature gives false.
    auto pair = block(store().load_own_identity_key_pair());
    auto protocol = session::SignalProtocol::create();
    auto split = protocol->split_identity_key_pair((*pair)->view());
    const Bytes ed = store::published_identity_key(true, split->first);
    return entry.label && entry.label_signature &&
           label::verify_with(*protocol, ed, *entry.label, *entry.label_signature);
  }
};

TEST_P(AnnounceTest, MissingOwnDeviceIsAppendedLast) {
  base::log::ScopedLogCapture log;
  const std::uint32_t own = own_device();
  // Ids out of numeric order show that the announcement keeps the order it found and does not
  // sort: 7, 3, then our own.
  publish_own_list({{7, "Seven", "c2ln"}, {3, std::nullopt, std::nullopt}});
  ASSERT_TRUE(announce());
  const auto entries = published_list();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 7u);
  EXPECT_EQ(entries[1].id, 3u);
  EXPECT_EQ(entries[2].id, own);
  if (omemo2()) {
    EXPECT_EQ(entries[0].label, "Seven");  // the others' labels stay as published
    EXPECT_EQ(entries[2].label, "Tessarin");
    EXPECT_TRUE(signature_verifies(entries[2]));
  } else {
    EXPECT_FALSE(entries[2].label);
  }
  // The info line counts the entries found, here 2, while the debug line below lists what goes
  // out, here 3 with our device.
  EXPECT_TRUE(log.contains(
      base::log::Level::Info, kManagerLogTarget,
      "OMEMO " + ns_uri(ns()) + " device list is missing our device; republishing 2 entries"));
  EXPECT_TRUE(log.contains(base::log::Level::Debug, "tessarin_crypto::omemo::devices",
                           "OMEMO device list publish: jid=me@x namespace=" + ns_uri(ns()) +
                               " devices=[7, 3, " + std::to_string(own) + "]"));
}

TEST_P(AnnounceTest, LabelReasons) {
  if (!omemo2()) GTEST_SKIP() << "legacy lists carry no labels";
  const std::uint32_t own = own_device();
  struct ReasonCase {
    std::optional<std::string> label;
    std::optional<std::string> signature;
    const char* reason;  // none: left alone
  };
  // The first case is left alone although its signature is a fixed text, so a matching label with
  // a signature present is enough to skip the publish. The last case lacks both and is reported as
  // a stale label, which shows that the label is compared before the signature is looked at.
  const ReasonCase cases[] = {
      {"Tessarin", "c2ln", nullptr},
      {"Tessarin", std::nullopt, "lost the signature on our device label"},
      {"Other", "c2ln", "carries a stale label for our device"},
      {std::nullopt, std::nullopt, "carries a stale label for our device"},
  };
  for (const auto& c : cases) {
    base::log::ScopedLogCapture log;
    // Without this the publishes of earlier cases would add up and the count of 1 would fail from
    // the third case on.
    transport_.iqs.clear();
    publish_own_list({{own, c.label, c.signature}});
    ASSERT_TRUE(announce());
    if (c.reason == nullptr) {
      EXPECT_EQ(list_publishes(), 0u);
      continue;
    }
    EXPECT_EQ(list_publishes(), 1u) << c.reason;
    EXPECT_TRUE(log.contains(std::string("device list ") + c.reason + "; republishing 1 entries"));
    const auto entries = published_list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(signature_verifies(entries[0]));
  }
}

TEST_P(AnnounceTest, LegacyListWithOwnDeviceIsNeverRepublished) {
  if (omemo2()) GTEST_SKIP();
  // The label differs from ours, which would force a republish under OMEMO 2; in a legacy list the
  // presence of the id is enough.
  publish_own_list({{own_device(), "Stale", std::nullopt}});
  ASSERT_TRUE(announce());
  EXPECT_EQ(list_publishes(), 0u);
}

TEST_P(AnnounceTest, AbsentNodeGivesListOfOwnDeviceAndOtherFailureNoPublish) {
  // A node that does not exist is taken as an empty list, so the first announcement creates it
  // with our device alone.
  ASSERT_TRUE(announce());
  const auto entries = published_list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, own_device());

  base::log::ScopedLogCapture log;
  transport_.iqs.clear();
  // A timeout says nothing about what the list holds. Publishing here would replace it with a list
  // of our device alone and drop the account's other devices, so the announcement warns, publishes
  // nothing and still returns success.
  transport_.refusals[{kMe, list_node(ns())}] = "IQ timed out";
  ASSERT_TRUE(announce());
  EXPECT_EQ(list_publishes(), 0u);
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                           "OMEMO " + ns_uri(ns()) +
                               " own device-list fetch failed: IQ timed out; not publishing, "
                               "retrying next connect"));
}

TEST_P(AnnounceTest, KnownListIsUsedWithoutFetching) {
  // The given ids are the base of the new list: 5 stays first and our device follows, with no
  // request for the node.
  ASSERT_TRUE(announce(std::vector<std::uint32_t>{5}));
  EXPECT_EQ(transport_.requests_to({kMe, list_node(ns())}), 0u);
  const auto entries = published_list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].id, own_device());
}

TEST_P(AnnounceTest, PushedOwnListIsAnnouncedInto) {
  OmemoManager m = manager();
  // Without an own identity in the namespace nothing happens.
  block(m.announce_missing_own_device(ns(), {5}));
  EXPECT_TRUE(transport_.iqs.empty());

  // The pushed list lacks our device: it is published with it, without a fetch.
  const std::uint32_t own = own_device();
  block(m.announce_missing_own_device(ns(), {5}));
  EXPECT_EQ(transport_.requests_to({kMe, list_node(ns())}), 0u);
  const auto entries = published_list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].id, own);

  // An empty pushed list makes the announcement fetch the published one, which is in order.
  transport_.iqs.clear();
  // An empty list is not proof that no devices are published, so it is checked with one fetch. The
  // node still holds 5 and our device from the step above, hence no publish.
  block(m.announce_missing_own_device(ns(), {}));
  EXPECT_EQ(transport_.requests_to({kMe, list_node(ns())}), 1u);
  EXPECT_EQ(list_publishes(), 0u);

  base::log::ScopedLogCapture log;
  // The call returns no result, so the log line is the one sign of the refused publish.
  transport_.refused_publishes.insert(list_node(ns()));
  block(m.announce_missing_own_device(ns(), {9}));
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                           "OMEMO own devicelist re-announce failed: iq error: forbidden"));
}

TEST_P(AnnounceTest, UnsignableLabelGivesEntryWithoutLabel) {
  // Pins the length limit at its edge: 54 characters give an entry with neither label nor
  // signature, 53 give both. A label that cannot be signed is left out rather than published
  // unsigned.
  set_label(std::string(54, 'x'));
  OmemoManager m = manager();
  const auto entry = block(m.own_device_entry(ns(), own_device()));
  EXPECT_EQ(entry.id, own_device());
  EXPECT_FALSE(entry.label);
  EXPECT_FALSE(entry.label_signature);
  set_label(std::string(53, 'x'));
  const auto signable = block(m.own_device_entry(ns(), own_device()));
  EXPECT_EQ(signable.label, std::string(53, 'x'));
  EXPECT_TRUE(signable.label_signature);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, AnnounceTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);

// The limit is kept per account, peer and device, outside any manager object. Times are in
// seconds: after a claim at t, t + 599 is refused and t + 600 is granted. A refused claim does not
// move the start of the interval, or t + 600 would be refused as well.
TEST(Reannounce, OncePerTenMinutesPerPeerDevice) {
  const std::int64_t t = 1'000'000;
  EXPECT_TRUE(claim_reannounce("a@x", "p@x", 1, t));
  EXPECT_FALSE(claim_reannounce("a@x", "p@x", 1, t + 599));
  EXPECT_TRUE(claim_reannounce("a@x", "p@x", 2, t + 1));   // another device
  EXPECT_TRUE(claim_reannounce("b@x", "p@x", 1, t + 1));   // another account
  EXPECT_FALSE(claim_reannounce("a@x", "p@x", 1, t - 5));  // the clock went back
  EXPECT_TRUE(claim_reannounce("a@x", "p@x", 1, t + 600));
  // The claim just granted at t + 600 would hold until t + 1200; giving it back lets the one at t
  // + 601 through.
  release_reannounce("a@x", "p@x", 1);
  EXPECT_TRUE(claim_reannounce("a@x", "p@x", 1, t + 601));
  release_reannounce("a@x", "q@x", 9);  // absent: nothing happens
}

// The queue of peers that the push helper left for us.
class AnnounceQueueTest : public ManagerTest {
 protected:
  void queue(const std::string& peer, const std::string& ns) {
    // Written straight into the table, as the manager's side only reads and removes rows. The
    // account must be the same JID that queued() loads for, or the row would not show up.
    exec("INSERT INTO push_omemo_announce_queue (account, peer_jid, namespace) VALUES ('me@x', '" +
         peer + "', '" + ns + "')");
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    auto rows = block(tessarin_data::db::push_omemo::load_announce_queue(pool(), kMe));
    for (const auto& row : *rows) out.push_back(row.peer_jid + " " + row.ns);
    return out;
  }
};

TEST_P(AnnounceQueueTest, OwnJidGoesWithoutTraffic) {
  // The row counts as told although nothing is sent: both transport records stay empty. Its OMEMO
  // 2 namespace also shows that a row can be removed whatever version the fixture runs with.
  queue(kMe, ns_uri(OmemoNamespace::Omemo2));
  OmemoManager m = manager();
  EXPECT_EQ(block(m.announce_queued_peers()), 1u);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(transport_.iqs.empty());
  EXPECT_TRUE(transport_.messages.empty());
}

TEST_P(AnnounceQueueTest, PeerToldOverEachDeviceLeavesTheQueue) {
  base::log::ScopedLogCapture log;
  // Creates the own identity, which the key transports to the peer need.
  own_device();
  add_peer_device("p@x");
  add_peer_device("p@x");
  // Whatever the row's namespace, the announcement is a legacy one.
  queue("p@x", ns_uri(OmemoNamespace::Omemo2));
  OmemoManager m = manager();
  EXPECT_EQ(block(m.announce_queued_peers()), 1u);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(log.contains(base::log::Level::Info, kManagerLogTarget,
                           "OMEMO legacy announcing device to p@x: 2 device(s) have no session"));
  // One key transport for each of the two devices, both addressed to the bare JID; the namespace
  // checked below is the legacy one although the row named OMEMO 2.
  ASSERT_EQ(transport_.messages.size(), 2u);
  for (const auto& [to, element] : transport_.messages) {
    EXPECT_EQ(to, "p@x");
    EXPECT_TRUE(element.is("encrypted", "eu.siacs.conversations.axolotl"));
  }
}

TEST_P(AnnounceQueueTest, PeerStaysWhileTheKeyTransportFails) {
  base::log::ScopedLogCapture log;
  own_device();
  const std::uint32_t first = add_peer_device("p@x");
  add_peer_device("p@x");
  queue("p@x", ns_uri(OmemoNamespace::Legacy));
  // Each send fails at once, unlike in the timeout test below, so no clock has to be moved.
  transport_.refuse_messages = true;
  OmemoManager m = manager();
  EXPECT_EQ(block(m.announce_queued_peers()), 0u);
  // The row must survive unchanged, namespace included, as it is what a later drain works from.
  EXPECT_EQ(queued(), std::vector<std::string>{"p@x " + ns_uri(OmemoNamespace::Legacy)});
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                           "OMEMO legacy re-announce key transport p@x/" + std::to_string(first) +
                               ": xmpp owner task gone"));
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kManagerLogTarget,
                           "OMEMO announce: p@x not told about our device"));
}

TEST_P(AnnounceQueueTest, KeyTransportTimingOutKeepsThePeerQueued) {
  rt::test_support::PausedClock clock;
  base::log::ScopedLogCapture log;
  own_device();
  const std::uint32_t first = add_peer_device("p@x");
  const std::uint32_t second = add_peer_device("p@x");
  queue("p@x", ns_uri(OmemoNamespace::Legacy));
  transport_.hang_messages = true;
  OmemoManager m = manager();
  // Spawned rather than blocked on, because the drain can finish only while this test moves the
  // clock.
  auto draining = rt::spawn(loop_.executor(), m.announce_queued_peers());
  // Each key transport hangs; only its ten seconds end it, one device after the other.
  for (int device = 0; device < 2; ++device) {
    // The time limit of the second device starts only after the first has run out, so the clock is
    // moved twice by ten seconds and not once. Waiting for the deadline and for both sleepers
    // makes sure the send is really pending before time moves; moving it earlier would leave the
    // limit unexpired.
    ASSERT_TRUE(clock.wait_for_deadline(clock.now() + std::chrono::hours(1)));
    ASSERT_TRUE(clock.wait_for_sleepers(2));  // the hanging send and its time limit
    clock.advance(std::chrono::seconds(10));
  }
  auto drained = block(draining.join());
  ASSERT_TRUE(drained);
  // The drain itself ends normally. Two timeouts mean a peer not told, so the count is 0 and the
  // row stays.
  EXPECT_EQ(*drained, 0u);
  EXPECT_EQ(queued(), std::vector<std::string>{"p@x " + ns_uri(OmemoNamespace::Legacy)});
  for (std::uint32_t device : {first, second}) {
    EXPECT_TRUE(log.contains(
        base::log::Level::Warn, kManagerLogTarget,
        "OMEMO legacy re-announce key transport p@x/" + std::to_string(device) + " timed out"));
  }
}

// The announcement works on the legacy store and device lists only.
INSTANTIATE_TEST_SUITE_P(Legacy, AnnounceQueueTest, ::testing::Values(OmemoNamespace::Legacy),
                         version_name);

}  // namespace announce_test
}  // namespace
