// The own OMEMO device published and announced on a live Prosody, read there by an independent
// peer (python-omemo on slixmpp, not in our roster, bundles read by twomemo's and oldmemo's
// schema-checking helpers), and the peer's published device read by us, in both versions; the
// nodes' configuration, a second installation of the account, signed-prekey rotation; and,
// against a scripted server, answers in another JID's name kept out by the IQ round trip.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/log_capture.hpp"
#include "fixtures/prosody/prosody.hpp"
#include "fixtures/xmpp_server/fake_server.hpp"
#include "omemo_peer.hpp"
#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/store_test_support.hpp"
#include "xmpp/client_test_support.hpp"
#include "xmpp/stanza.hpp"

namespace {
namespace omemo_publication_test {

using namespace std::chrono_literals;
using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using tessarin_test::omemo_peer::OmemoPeer;
using xmpp::Element;
using xmpp::test_support::TestClient;
using json = nlohmann::json;

// Used for our own account and for the peers' accounts, so another device of a peer's account can
// sign in without registering again.
constexpr std::string_view kPassword = "publication secret";

// Our account's network access over our client's stream, as the session gives it: answers are
// taken only from the addressee (the IQ round trip checks the responder), IQ errors carry the
// node-error markers.
class StreamTransport : public OmemoTransport {
 public:
  // Keeps only a reference to the client, so the client has to outlive the transport. `own` is the
  // bare JID of our account, compared with targets and given as the subscriber.
  StreamTransport(xmpp::client::Client& client, std::string own) : client_(client), own_(own) {}

  rt::Task<base::Result<std::optional<Element>>> iq(std::optional<std::string> target,
                                                    Element payload, IqKind kind) override {
    Element request =
        xmpp::make_iq(kind == IqKind::Get ? xmpp::IqType::Get : xmpp::IqType::Set, "");
    // A request for our own account leaves out `to`, which makes the server handle it on the
    // account's behalf. Naming our own JID as the target and giving no target therefore send the
    // same stanza.
    if (target && *target != own_) request.set_attr("to", *target);
    // This looks into the payload before it is moved into the request below. The publish is
    // recorded before sending, so one that the server refuses is counted too.
    if (payload.child("publish", kPubsubNs)) {
      publishes.push_back(
          std::string(payload.child("publish", kPubsubNs)->attr("node").value_or("")));
    }
    request.append(std::move(payload));
    auto asking = client_.iq.request(std::move(request), 20s);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::move(answer.error());
    // An error stanza becomes a failed result that carries the parsed stanza error besides the
    // text, and the tests rely on that when they ask is_absent_node about it. An error that cannot
    // be parsed returns its parse failure instead.
    if (xmpp::iq_type(*answer) == xmpp::IqType::Error) {
      auto error = xmpp::StanzaError::of(*answer);
      if (!error) co_return std::move(error.error());
      co_return omemo_iq_error(
          base::fail("iq error: " + std::string(xmpp::condition_name(error->condition))), *error);
    }
    // The payload is copied out because the answer dies with this coroutine. A result without a
    // child is a success with an empty optional, so callers check both levels.
    const Element* first = answer->children().first();
    if (first == nullptr) co_return std::optional<Element>();
    co_return std::optional<Element>(*first);
  }
  // Goes through iq() as a Set, so it gets the same handling of errors and of our own JID. The
  // payload of the answer is dropped and only success or failure remains.
  rt::Task<base::Result<void>> subscribe(std::string target, std::string node) override {
    Element pubsub("pubsub", std::string(kPubsubNs));
    pubsub.append(Element("subscribe", std::string(kPubsubNs))
                      .set_attr("node", std::move(node))
                      .set_attr("jid", own_));
    auto asking = iq(std::move(target), std::move(pubsub), IqKind::Set);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::move(answer.error());
    co_return base::ok();
  }
  // Fails at once, so code that tried to send a message here would get an error rather than a
  // silent success.
  rt::Task<base::Result<void>> message(std::string, Element) override {
    co_return base::fail("no messages in these tests");
  }

  std::vector<std::string> publishes;  // the node of every publish, in order

 private:
  xmpp::client::Client& client_;
  std::string own_;
};

// Throws instead of asserting because gtest's fatal assertions need a function returning void.
// gtest reports the exception as a failure of the running test.
Bytes peer_bytes(const json& text) {
  auto decoded = base::base64::decode(text.get<std::string>());
  if (!decoded) throw std::runtime_error("bad base64 from the peer");
  return Bytes(decoded->begin(), decoded->end());
}
std::string peer_b64(std::span<const std::uint8_t> bytes) {
  return base::base64::encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One Prosody serves a whole suite, while each test signs in with account names of its own. The
// parameter picks the OMEMO version, and the helpers below derive their namespace, node names and
// flags from it.
class OmemoPublicationTest : public tessarin_data::db::test_support::DatabaseTest,
                             public ::testing::WithParamInterface<OmemoNamespace> {
 protected:
  static void SetUpTestSuite() {
    auto started = tessarin_test::Prosody::start();
    if (!started) {
      // A failed start is only remembered here. SetUp then fails each test with this text, as
      // server_ stays null.
      start_error_ = started.error().to_string();
      return;
    }
    server_ = std::make_unique<tessarin_test::Prosody>(std::move(*started));
  }
  static void TearDownTestSuite() { server_.reset(); }

  // The order matters: the account must exist before the client signs in, and the transport is
  // made once the stream is online, on a reference to that client.
  void SetUp() override {
    ASSERT_TRUE(server_) << start_error_;
    static int tests = 0;
    // Accounts from earlier tests stay on the shared server, so a counter keeps names apart: the
    // first test gets "pub1" and the user "mepub1". Reusing a name would bring back published
    // nodes and break the check that nothing is published yet.
    suffix_ = "pub" + std::to_string(++tests);
    me_ = jid("me");
    ASSERT_TRUE(server_->register_account(user("me"), kPassword));
    client_.emplace(xmpp::test_support::prosody_config(*server_, user("me"), std::string(kPassword),
                                                       xmpp::negotiation::Transport::StartTls));
    (*client_).expect<xmpp::stream::Online>();
    transport_.emplace(**client_, me_);
  }
  // Runs even when SetUp stopped early, hence the check for a client. The peers go first, then our
  // stream is closed while the client object still exists.
  void TearDown() override {
    peers_.clear();
    if (client_) client_->run((*client_)->close());
  }

  OmemoNamespace ns() const { return GetParam(); }
  bool omemo2() const { return ns() == OmemoNamespace::Omemo2; }
  std::string uri() const { return std::string(device::namespace_uri(ns())); }
  std::string user(std::string_view name) const { return std::string(name) + suffix_; }
  std::string jid(std::string_view name) const {
    return user(name) + "@" + std::string(server_->domain());
  }
  SignalStore store() { return SignalStore(pool(), me_, uri()); }
  // Each call makes a new manager over the same database and stream. Nothing held inside a manager
  // object carries over from one pass to the next, only what is stored or published.
  OmemoManager manager() { return OmemoManager(me_, pool(), *transport_); }

  // Runs one publishing pass and waits for it; the manager is taken by value and so lives until
  // the pass has ended. The assertion leaves only this helper, so the calling test goes on after a
  // failure.
  void pass(OmemoManager m) {
    auto passed = block(m.publish_own_identity_ns(ns()));
    ASSERT_TRUE(passed) << passed.error().to_string();
  }
  // Needs an identity in the store, from an earlier pass or persisted directly, and throws when
  // there is none.
  std::uint32_t own_id() {
    auto own = block(store().load_own_device_id());
    if (!own || !*own) throw std::runtime_error("no own device");
    return **own;
  }

  // A device of `name` signed in with slixmpp: it publishes its bundles and list itself.
  struct PeerDevice {
    std::unique_ptr<OmemoPeer> peer;
    std::string jid;
    std::uint32_t id = 0;
  };
  // The number of peers so far keeps devices apart: in the first test the first "stranger" is user
  // "strangerpub1" with resource "p0" and log "strangerpub1-0.log". A second device of that name
  // would get "p1" and its own log.
  PeerDevice& peer_device(std::string_view name) {
    PeerDevice added;
    added.jid = jid(name);
    // The account is registered only for its first device, since later devices of the same name
    // share it.
    if (std::ranges::none_of(peers_, [&](const PeerDevice& d) { return d.jid == added.jid; })) {
      auto registered = server_->register_account(user(name), kPassword);
      if (!registered) throw std::runtime_error(registered.error().to_string());
    }
    added.peer = std::make_unique<OmemoPeer>(
        server_->directory() / (user(name) + "-" + std::to_string(peers_.size()) + ".log"));
    const json answer =
        added.peer->request({{"cmd", "connect"},
                             {"jid", added.jid + "/p" + std::to_string(peers_.size())},
                             {"password", kPassword},
                             {"host", std::string(server_->address())},
                             {"port", server_->ports().c2s},
                             {"ca_file", server_->ca_file().string()}});
    added.id = answer["device_id"].get<std::uint32_t>();
    peers_.push_back(std::move(added));
    return peers_.back();
  }

  // The peer builds a session from what we published and sends us a key exchange; our
  // decryption of it gives the peer's key material.
  void peer_reaches_us(PeerDevice& peer) {
    const json key =
        peer.peer->request({{"cmd", "encrypt"}, {"ns", uri()}, {"jid", me_}, {"device", own_id()}});
    // The decryption below is told that this is a key exchange, so the peer must really have sent
    // one.
    ASSERT_TRUE(key["kex"].get<bool>());
    // decrypt_with requires a step to run on the decrypted secret. Nothing is to be done here, so
    // it returns a dummy value, and the key material is read from the result instead.
    std::move_only_function<base::Result<int>(const tessarin_crypto::secret::SecretBytes&)> step =
        [](const tessarin_crypto::secret::SecretBytes&) -> base::Result<int> { return 0; };
    auto s = store();
    auto decrypted = block(session::SignalProtocol::decrypt_with<int>(
        s, omemo2(), peer.jid, peer.id, peer_bytes(key["key"]), true, std::move(step)));
    ASSERT_TRUE(decrypted) << decrypted.error().to_string();
    // Equal key material on both sides shows that the session the peer built from our published
    // bundle matches the private keys in our store.
    const auto material = decrypted->first.key.view();
    EXPECT_EQ(Bytes(material.begin(), material.end()), peer_bytes(key["key_material"]));
  }

  // Our published bundle, read back from the server.
  OmemoBundle published_bundle() {
    OmemoManager m = manager();
    auto bundle = block(m.fetch_bundle(me_, own_id(), ns()));
    if (!bundle) throw std::runtime_error(bundle.error().to_string());
    return std::move(*bundle);
  }
  std::set<std::uint32_t> stored_prekey_ids() {
    std::set<std::uint32_t> ids;
    auto rows = block(store().load_all_prekeys());
    for (const auto& [id, record] : *rows) ids.insert(id);
    return ids;
  }
  // Sets make the comparison with the stored ids independent of the order in which the bundle
  // lists its prekeys.
  static std::set<std::uint32_t> ids_of(const OmemoBundle& bundle) {
    std::set<std::uint32_t> ids;
    for (const auto& [id, key] : bundle.prekeys) ids.insert(id);
    return ids;
  }
  // Our device list as published: the entries of its item "current".
  std::vector<device::OmemoDeviceEntry> published_list() {
    auto answer =
        block(transport_->iq(me_, wrap_items(device::device_list_node(ns())), IqKind::Get));
    if (!answer || !*answer) throw std::runtime_error("no own device list");
    auto chosen = preferred_item_payload(**answer, "current");
    if (!chosen) throw std::runtime_error("empty own device list");
    return device::parse_device_list_entries(chosen->second, omemo2());
  }
  // Counts the publishes to one node since the record was last cleared, refused ones included.
  std::size_t publishes_to(const std::string& node) const {
    return static_cast<std::size_t>(std::ranges::count(transport_->publishes, node));
  }
  // Flattens a table to one string so that two moments can be compared whole. A session row reads
  // like "a@b/7/0AFF", with the record in hex, and rows are joined by ";". For an empty table
  // group_concat gives NULL, which becomes an empty string.
  std::string rows(const std::string& table) {
    return query_text("SELECT group_concat(contact_jid || '/' || device_id || '/' || hex(" +
                      std::string(table == "omemo_sessions" ? "record" : "identity_key") +
                      "), ';') FROM " + table)
        .value_or("");
  }

  // The derived rotation fixture uses these same static members. Each suite starts its own server
  // into them and resets it at the end.
  static inline std::unique_ptr<tessarin_test::Prosody> server_;
  static inline std::string start_error_;
  std::string suffix_;
  std::string me_;
  std::optional<TestClient> client_;
  // Declared after client_ so that it is destroyed first, as it refers to the client.
  std::optional<StreamTransport> transport_;
  // A deque, because peer_device hands out references to its elements and tests keep them while
  // adding more peers. push_back on a deque leaves such references valid; a vector could move the
  // elements.
  std::deque<PeerDevice> peers_;
};

TEST_P(OmemoPublicationTest, FreshAccountReachedByAStrangerAndReachingIt) {
  OmemoManager m = manager();
  // Nothing published yet: the node is absent, and the pass creates everything.
  auto absent = block(m.fetch_device_list(me_, ns()));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(is_absent_node(absent.error())) << absent.error().to_string();
  pass(manager());

  // A stranger reads our list and bundle and starts a session with us.
  PeerDevice& stranger = peer_device("stranger");
  // Has to be read before the stranger's key exchange, which uses up one of these prekeys.
  const std::set<std::uint32_t> before = ids_of(published_bundle());
  peer_reaches_us(stranger);
  // The used prekey was replaced in the store; the refresh publishes exactly the stored ones.
  const std::set<std::uint32_t> stored = stored_prekey_ids();
  // Without a difference here the check after the refresh would prove nothing, since the old
  // bundle would already match the store.
  ASSERT_NE(before, stored);
  // The outcome of the call is not looked at; the bundle read back from the server decides.
  block(m.refresh_bundle_after_prekey_use(own_id(), ns(), true));
  EXPECT_EQ(ids_of(published_bundle()), stored);

  // We read the stranger's list and bundle and send key material it decrypts.
  auto listed = block(m.fetch_device_list(stranger.jid, ns()));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_TRUE(std::ranges::find(*listed, stranger.id) != listed->end());
  auto bundle = block(m.fetch_bundle(stranger.jid, stranger.id, ns()));
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  auto s = store();
  // The stranger's key exchange already left a session in our store. Building one from the fetched
  // bundle tests the other direction, in which we start from what the stranger published.
  auto built = block(session::SignalProtocol::build_session(s, omemo2(), stranger.jid, *bundle));
  ASSERT_TRUE(built) << built.error().to_string();
  // The length depends on the version: 48 bytes for OMEMO 2 and 32 for the legacy one. Random
  // content rules out a match by a fixed or zeroed buffer.
  Bytes material(omemo2() ? 48 : 32);
  ASSERT_TRUE(crypto::random_bytes(material));
  auto sent =
      block(session::SignalProtocol::encrypt(s, stranger.jid, stranger.id, material, omemo2()));
  ASSERT_TRUE(sent) << sent.error().to_string();
  // The peer is told whether this is a key exchange by the flag that encrypt returned, not by an
  // assumption of the test.
  const json read = stranger.peer->request({{"cmd", "decrypt"},
                                            {"ns", uri()},
                                            {"jid", me_},
                                            {"device", own_id()},
                                            {"key", peer_b64(sent->message)},
                                            {"kex", sent->prekey}});
  EXPECT_EQ(peer_bytes(read["key_material"]), material);

  // Our label's signature holds for an independent XEdDSA against the published identity key.
  if (omemo2()) {
    const auto entries = published_list();
    auto own = std::ranges::find(entries, own_id(), &device::OmemoDeviceEntry::id);
    ASSERT_NE(own, entries.end());
    ASSERT_TRUE(own->label && own->label_signature);
    const std::string label = *own->label;
    // The signature is passed on just as it was published. The identity key and the label's bytes
    // are raw here and need base64 for the JSON request.
    const json verified = stranger.peer->request(
        {{"cmd", "ed_verify"},
         {"sig", *own->label_signature},
         {"key", peer_b64(published_bundle().identity_key)},
         {"msg",
          peer_b64(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()))}});
    EXPECT_TRUE(verified["ok"].get<bool>());
  }

  // The self-test agrees with what the stranger saw.
  base::log::ScopedLogCapture log;
  // The self-test's verdict is read from its log line, so the capture above must be in place
  // before it runs.
  block(m.diagnose_responder(ns()));
  EXPECT_TRUE(
      log.contains("OMEMO diag[" + uri() + "]: responder round-trip vs PUBLISHED bundle: SUCCESS"));
}

TEST_P(OmemoPublicationTest, NodesOpenedSecondInstallationAndUnchangedLists) {
  // Our identity exists, but its bundles node was made with the server's default access model.
  auto protocol = session::SignalProtocol::create();
  auto identity = protocol->generate_identity(omemo2(), 10);
  ASSERT_TRUE(identity);
  // Storing the identity first makes the pass work with this device id. Otherwise it would create
  // another identity, and the node prepared below would not be the one it publishes to.
  ASSERT_TRUE(block(session::persist_generated_identity(store(), *identity)));
  // Carries no publish options, so the server creates the node with its defaults. The bundle is
  // empty, but it has the item id of our device, so the real bundle from the pass replaces it.
  Element plain_publish("pubsub", std::string(kPubsubNs));
  plain_publish.append(
      Element("publish", std::string(kPubsubNs))
          .set_attr("node", device::bundle_node(ns(), identity->device_id))
          .append(Element("item", std::string(kPubsubNs))
                      .set_attr("id", item_id_for_bundle(ns(), identity->device_id))
                      .append(Element("bundle", uri()))));
  ASSERT_TRUE(block(transport_->iq(std::nullopt, std::move(plain_publish), IqKind::Set)));

  base::log::ScopedLogCapture log;
  pass(manager());
  EXPECT_TRUE(log.contains("OMEMO pubsub node " + device::bundle_node(ns(), identity->device_id) +
                           " refused our publish options; reconfiguring"));
  EXPECT_FALSE(log.contains("reconfigure failed"));
  // A stranger without any subscription reads it.
  PeerDevice& stranger = peer_device("stranger");
  // The peer is not in our roster, so this also shows that the new access model took effect on the
  // server and not merely in the log.
  peer_reaches_us(stranger);

  // A second installation of the account, with its own database, publishes too.
  auto other_pool = block(tessarin_data::db::open_in_memory());
  ASSERT_TRUE(other_pool) << other_pool.error().to_string();
  // The same account and stream with a separate database make a separate device, because the
  // device id comes from the store.
  pass(OmemoManager(me_, *other_pool, *transport_));
  auto other_id = block(SignalStore(*other_pool, me_, uri()).load_own_device_id());
  ASSERT_TRUE(other_id && *other_id);
  std::vector<std::uint32_t> listed;
  for (const auto& entry : published_list()) listed.push_back(entry.id);
  std::ranges::sort(listed);
  std::vector<std::uint32_t> both = {own_id(), **other_id};
  std::ranges::sort(both);
  // Exact equality shows that the second installation kept the first one's entry and that no
  // others crept in. Both sides are sorted because the order in the list does not matter.
  EXPECT_EQ(listed, both);
  if (omemo2()) {
    // In OMEMO 2 the bundles of all devices are items of one node, so the id given to bundle_node
    // does not matter and 0 will do.
    auto items = block(transport_->iq(me_, wrap_items(device::bundle_node(ns(), 0)), IqKind::Get));
    ASSERT_TRUE(items && *items);
    auto ids = pubsub_item_ids(**items);
    std::ranges::sort(ids);
    std::vector<std::string> expected = {std::to_string(own_id()), std::to_string(**other_id)};
    // These are strings and sort as text, "10" before "9". That is harmless as both sides are
    // sorted the same way.
    std::ranges::sort(expected);
    EXPECT_EQ(ids, expected);
  }

  // A pass over an unchanged list publishes no list; a new label of ours republishes it.
  transport_->publishes.clear();
  pass(manager());
  // The list now also holds the second installation's device. The first one must accept that entry
  // as it stands, or the two would keep republishing over each other.
  EXPECT_EQ(publishes_to(device::device_list_node(ns())), 0u);
  if (omemo2()) {
    // The label goes into the same database that the next pass reads, which is how the pass learns
    // of the change.
    ASSERT_TRUE(block(tessarin_data::db::app_state::set(
        pool(), std::string(tessarin_data::db::app_state::kOmemoDeviceLabel), "Workbench")));
    pass(manager());
    EXPECT_EQ(publishes_to(device::device_list_node(ns())), 1u);
    const auto entries = published_list();
    auto own = std::ranges::find(entries, own_id(), &device::OmemoDeviceEntry::id);
    ASSERT_NE(own, entries.end());
    // Checked on the list read back from the server, so the one publish counted above must have
    // carried the new label along with a signature.
    EXPECT_EQ(own->label, "Workbench");
    EXPECT_TRUE(own->label_signature);
  }
  (void)block(other_pool->close());
}

// OMEMO 2 replaces its signed prekey by age; what was built on the old one stays.
class OmemoRotationTest : public OmemoPublicationTest {};

TEST_P(OmemoRotationTest, RotatedSignedPrekeyKeepsSessionsAndReachesNewPeers) {
  pass(manager());
  PeerDevice& early = peer_device("early");
  peer_reaches_us(early);
  const std::string identities = rows("omemo_identities");
  const std::string sessions = rows("omemo_sessions");
  // Two empty strings would also compare equal after the rotation, so there must be a session to
  // lose.
  ASSERT_FALSE(sessions.empty());
  // The newest signed prekey 28 days old, and an older one past 56 days.
  auto protocol = session::SignalProtocol::create();
  auto pair = block(store().load_own_identity_key_pair());
  // The first pass gave its signed prekey the id 1, so id 0 is free for an older one. It is made
  // with our own identity key pair, like a real predecessor.
  auto old_record = protocol->regenerate_signed_prekey_record((*pair)->view(), 0);
  ASSERT_TRUE(old_record);
  ASSERT_TRUE(block(store().store_signed_prekey(0, *old_record)));
  // Ages are simulated by moving the creation time back. 57 days is 4,924,800 seconds, one day
  // past the 56 after which a replaced prekey is dropped.
  exec(
      "UPDATE omemo_signed_prekeys SET created_ts = unixepoch() - 57 * 86400 WHERE "
      "signed_prekey_id = 0");
  // 28 days, or 2,419,200 seconds, is the age at which the newest signed prekey is due for
  // replacement.
  exec(
      "UPDATE omemo_signed_prekeys SET created_ts = unixepoch() - 28 * 86400 WHERE "
      "signed_prekey_id = 1");
  pass(manager());
  EXPECT_EQ(published_bundle().signed_prekey_id, 2u);
  // Id 0 is gone, id 2 is new and id 1 stays, because a peer that read the old bundle may still
  // send a key exchange naming it. The ordered subquery gives group_concat the ids in a fixed
  // order.
  EXPECT_EQ(query_text("SELECT group_concat(signed_prekey_id) FROM (SELECT signed_prekey_id FROM "
                       "omemo_signed_prekeys ORDER BY 1)"),
            "1,2");
  // The snapshots hold the keys and session records in full, so any change to them by the rotation
  // would show here.
  EXPECT_EQ(rows("omemo_identities"), identities);
  EXPECT_EQ(rows("omemo_sessions"), sessions);
  // A new peer builds from the new bundle.
  PeerDevice& late = peer_device("late");
  peer_reaches_us(late);
}

// A scripted server answers each request first in another JID's name, then in the contact's.
class ForgedAnswerTest : public tessarin_data::db::test_support::DatabaseTest {
 protected:
  static constexpr std::string_view kBound = "me@fake.test/tessarin";
  static constexpr std::string_view kContact = "romeo@fake.test";

  void SetUp() override {
    auto server = tessarin_test::FakeServer::start("fake.test");
    ASSERT_TRUE(server) << server.error().to_string();
    server_.emplace(std::move(*server));
    client_.emplace(xmpp::client::Config{
        .login = xmpp::negotiation::Config{.jid = xmpp::FullJid::parse(kBound).value(),
                                           .password = "pencil",
                                           .user_agent = {"9a1d7e0c-5b43-4e0e-9b8e-2f8f3b1c6d55",
                                                          "Tessarin", std::nullopt},
                                           .bind2_tag = "tessarin",
                                           .transport = xmpp::negotiation::Transport::DirectTls},
        .server = {.endpoint = xmpp::dns::Endpoint{"127.0.0.1", server_->port()},
                   .tls = {.extra_ca_file = server_->ca_file()}},
    });
    // The scripted server acts only when told to, so it has to accept the connection and carry the
    // login through before the client can report being online.
    ASSERT_TRUE(server_->accept());
    ASSERT_TRUE(server_->login(kBound, "", ""));
    client_->expect<xmpp::stream::Online>();
    transport_.emplace(**client_, "me@fake.test");
  }

  // Reads the next request and answers it from `forger`, then from the contact.
  void answer_twice(std::string_view forger, std::string_view forged, std::string_view real) {
    auto request = server_->read_until("</iq>");
    ASSERT_TRUE(request) << request.error().to_string();
    // " id=" is four characters and the fifth skipped is the opening quote. In "<iq id='x1'" the
    // match is at 3, so the value starts at 8 and ends before the next quote of either kind,
    // giving "x1". The leading space keeps "jid=" from matching.
    const auto at = request->find(" id=") + 5;
    const std::string id = request->substr(at, request->find_first_of("'\"", at) - at);
    // Both answers carry the id of the request and the forged one goes first. A client matching on
    // the id alone would take the forgery and never use the real answer.
    for (auto [from, payload] : {std::pair{forger, forged}, std::pair{kContact, real}}) {
      ASSERT_TRUE(server_->send("<iq type='result' id='" + id + "' from='" + std::string(from) +
                                "' to='" + std::string(kBound) +
                                "'><pubsub xmlns='http://jabber.org/protocol/pubsub'>" +
                                std::string(payload) + "</pubsub></iq>"));
    }
  }

  std::optional<tessarin_test::FakeServer> server_;
  std::optional<TestClient> client_;
  std::optional<StreamTransport> transport_;
};

TEST_F(ForgedAnswerTest, OnlyTheContactsAnswerIsUsed) {
  auto protocol = session::SignalProtocol::create();
  auto real = protocol->generate_identity(true, 1);
  auto fake = protocol->generate_identity(true, 1);
  ASSERT_TRUE(real && fake);
  // The item id is 7 for both identities, whatever their own device ids, because device 7 is what
  // the test asks for. The two answers then differ in their key material, not in their shape.
  auto bundle_item = [](const session::GeneratedIdentity& identity) {
    return "<items node='urn:xmpp:omemo:2:bundles'><item id='7'>" +
           device::build_bundle(OmemoNamespace::Omemo2, manager::test_support::bundle_of(identity))
               .to_string() +
           "</item></items>";
  };
  OmemoManager m("me@fake.test", pool(), *transport_);
  // Spawned rather than blocked on, because the test itself has to play the server while the
  // request is pending. Waiting for the result here would leave nobody to answer.
  auto fetching =
      rt::spawn(loop_.executor(), m.fetch_bundle(std::string(kContact), 7, OmemoNamespace::Omemo2));
  answer_twice("mallory@fake.test/x", bundle_item(*fake), bundle_item(*real));
  auto fetched = block(fetching.join());
  // The outer result tells whether the task could be joined, the inner one whether the fetch
  // succeeded.
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ((*fetched)->identity_key, real->identity_public);

  // The same for a device list, from a forger that even uses the contact's full JID's domain.
  auto listing = rt::spawn(loop_.executor(),
                           m.fetch_device_list(std::string(kContact), OmemoNamespace::Omemo2));
  // This time the sender is the server's own domain, which is still not the addressee. Device 666
  // appears only in the forged list and 7 only in the real one.
  answer_twice("fake.test",
               "<items node='urn:xmpp:omemo:2:devices'><item id='current'><devices "
               "xmlns='urn:xmpp:omemo:2'><device id='666'/></devices></item></items>",
               "<items node='urn:xmpp:omemo:2:devices'><item id='current'><devices "
               "xmlns='urn:xmpp:omemo:2'><device id='7'/></devices></item></items>");
  auto listed = block(listing.join());
  ASSERT_TRUE(listed && *listed);
  // Comparing the whole list also rules out a merge of the two answers, which would contain both
  // 666 and 7.
  EXPECT_EQ(**listed, std::vector<std::uint32_t>{7});
}

// The result ends the test's name, as in
// "Versions/OmemoRotationTest.RotatedSignedPrekeyKeepsSessionsAndReachesNewPeers/omemo2". gtest
// allows only letters, digits and underscores there, and names must be unique within an
// instantiation.
std::string version_name(const ::testing::TestParamInfo<OmemoNamespace>& info) {
  return info.param == OmemoNamespace::Omemo2 ? "omemo2" : "legacy";
}

INSTANTIATE_TEST_SUITE_P(Versions, OmemoPublicationTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);
// The rotation test has a fixture class of its own so that it can be instantiated for OMEMO 2
// alone, while the tests above run in both versions.
INSTANTIATE_TEST_SUITE_P(Versions, OmemoRotationTest, ::testing::Values(OmemoNamespace::Omemo2),
                         version_name);

}  // namespace omemo_publication_test
}  // namespace
