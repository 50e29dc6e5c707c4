// The encryption policy on a live Prosody: the automatic choice of a chat's mode from the
// device lists contacts publish there, and stanzas sealed by a chat's mode read by an
// independent OMEMO peer (python-omemo under slixmpp), on the process-wide database.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "../crypto/omemo_peer.hpp"
#include "../xmpp/client_test_support.hpp"
#include "base/base64.hpp"
#include "data_dirs.hpp"
#include "fixtures/prosody/prosody.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_crypto/omemo/manager/pubsub.hpp"
#include "tessarin_proto/events/record_test_support.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/encryption_seal.hpp"
#include "tessarin_proto/ops/user_location.hpp"
#include "tessarin_proto/trust_message.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_test::proto {
namespace {
namespace encryption_prosody_test {

using namespace std::chrono_literals;
namespace encryption = tessarin_proto::ops::encryption;
namespace events = tessarin_proto::events;
namespace manager = tessarin_crypto::omemo::manager;
using manager::OmemoNamespace;
using tessarin_crypto::omemo::manager::test_support::device_list_element;
using tessarin_crypto::omemo::manager::test_support::list_node;
using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;
using tessarin_test::omemo_peer::OmemoPeer;
using xmpp::Element;
using xmpp::test_support::TestClient;
using json = nlohmann::json;

constexpr std::string_view kPassword = "policy secret";
constexpr std::string_view kPubsub = "http://jabber.org/protocol/pubsub";

// An account's network access over its client's stream, with the engine's error markers.
class PolicyTransport final : public manager::OmemoTransport {
 public:
  // Keeps only a reference, so the client has to outlive the transport.
  explicit PolicyTransport(xmpp::client::Client& client) : client_(client) {}

  // Without a target no "to" is set and the server answers for the sender's own account;
  // publish_lists relies on this to write to the contact's own nodes. Three results are possible:
  // an error, success with no payload, or the payload element.
  rt::Task<base::Result<std::optional<Element>>> iq(std::optional<std::string> target,
                                                    Element payload,
                                                    manager::IqKind kind) override {
    Element request =
        xmpp::make_iq(kind == manager::IqKind::Get ? xmpp::IqType::Get : xmpp::IqType::Set, "");
    if (target) request.set_attr("to", *target);
    request.append(std::move(payload));
    auto answer = co_await client_.iq.request(std::move(request), 20s);
    if (!answer) co_return std::move(answer.error());
    if (xmpp::iq_type(*answer) == xmpp::IqType::Error) {
      // The stanza error is folded into the returned error so that callers can tell the cases
      // apart, as publish_lists does with is_absent_node. An error reply that can't be parsed
      // stays a plain "iq error".
      auto stanza_error = xmpp::StanzaError::of(*answer);
      base::Error error = base::fail("iq error");
      if (stanza_error) error = manager::omemo_iq_error(std::move(error), *stanza_error);
      co_return std::move(error);
    }
    // Only the first child is handed back, copied out because the answer ends with this coroutine.
    // An empty result is a success without payload, not a failure.
    const Element* first = answer->children().first();
    if (first == nullptr) co_return std::optional<Element>();
    co_return std::optional<Element>(*first);
  }
  // Nothing is sent to the server; the target is only noted, so that a test can count the
  // subscriptions asked for.
  rt::Task<base::Result<void>> subscribe(std::string target, std::string) override {
    subscribed.push_back(std::move(target));
    co_return base::ok();
  }
  rt::Task<base::Result<void>> message(std::string target, Element payload) override {
    Element stanza = xmpp::make_message(xmpp::MessageType::Chat).set_attr("to", target);
    stanza.append(std::move(payload));
    auto sent = co_await client_.sender.send_stanza(std::move(stanza));
    if (!sent) co_return std::move(sent.error());
    co_return base::ok();
  }

  std::vector<std::string> subscribed;

 private:
  xmpp::client::Client& client_;
};

// Each test signs in a user "me" on a Prosody shared by the suite and adds contacts as it needs
// them: TestClient contacts, which publish bare device lists or run an engine of their own, and
// python peers, which can decrypt. Tasks of the policy run on loop_, while each client runs its
// own stream.
class EncryptionProsodyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = tessarin_test::Prosody::start();
    if (!started) {
      // A server that doesn't start isn't reported here; the text is kept, and SetUp then fails
      // every test with it.
      start_error_ = started.error().to_string();
      return;
    }
    server_ = std::make_unique<tessarin_test::Prosody>(std::move(*started));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_) << start_error_;
    static int tests = 0;
    // The server and the database outlive a single test, so the number goes into each name: "me"
    // is mepol1 in the first test and mepol2 in the second, and no account is registered twice.
    suffix_ = std::to_string(++tests);
    me_ = jid("me");
    client_ = sign_in("me");
    auto present = client_->run(
        (*client_)->sender.send_stanza(xmpp::make_presence(xmpp::PresenceType::Available)));
    ASSERT_TRUE(present) << present.error().to_string();
    // Can only be built now, because it refers to the client that has just signed in.
    transport_.emplace(**client_);
    auto recorder = rt::start<EventRecorder>(loop_.executor(), record_);
    ASSERT_TRUE(block(bus_.send(events::SubscribeEvents<EventRecorder>{recorder})));
  }
  // Also runs when SetUp has stopped early, hence the check for a missing client. The peers go
  // first, then the contacts' streams are closed, then our own.
  void TearDown() override {
    peers_.clear();
    for (auto& contact : contacts_) contact->run((*contact)->close());
    if (client_) client_->run((*client_)->close());
  }

  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  std::string user(std::string_view name) const { return std::string(name) + "pol" + suffix_; }
  std::string jid(std::string_view name) const {
    return user(name) + "@" + std::string(server_->domain());
  }

  // Registers the account and returns once its stream is online, so the caller can send at once.
  // Failure is thrown because gtest's ASSERT macros can't be used in a function that returns a
  // value.
  std::unique_ptr<TestClient> sign_in(std::string_view name) {
    auto registered = server_->register_account(user(name), kPassword);
    if (!registered) throw std::runtime_error(registered.error().to_string());
    auto client = std::make_unique<TestClient>(xmpp::test_support::prosody_config(
        *server_, user(name), std::string(kPassword), xmpp::negotiation::Transport::StartTls));
    client->expect<xmpp::stream::Online>();
    return client;
  }

  // A contact that lets us see its presence (as a roster contact does, so that its server
  // tells us of a missing node rather than refusing) and publishes device lists of its own
  // (ids without bundles) and nothing else.
  void publish_lists(std::string_view name, const std::vector<std::uint32_t>& legacy,
                     const std::vector<std::uint32_t>& two) {
    // The fixture keeps the contact signed in until TearDown. The reference taken below points at
    // the client itself, not at the vector's slot, so it survives later growth of the vector.
    contacts_.push_back(sign_in(name));
    TestClient& contact = *contacts_.back();
    PolicyTransport theirs(*contact);
    const auto presence = [](xmpp::PresenceType type, const std::string& to) {
      return xmpp::make_presence(type).set_attr("to", to);
    };
    // The contact approves before we ask, so nobody has to wait for our subscribe request and
    // answer it.
    ASSERT_TRUE(
        contact.run(contact->sender.send_stanza(presence(xmpp::PresenceType::Subscribed, me_))));
    ASSERT_TRUE(client_->run(
        (*client_)->sender.send_stanza(presence(xmpp::PresenceType::Subscribe, jid(name)))));
    // The approval has been applied once the server answers our request for its nodes.
    EXPECT_TRUE(rt::test_support::eventually([&] {
      manager::OmemoManager probe(me_, database(), *transport_);
      auto fetched = block(probe.fetch_device_list(jid(name), OmemoNamespace::Omemo2));
      // Either a list or a missing node shows that the server let the request through. Any other
      // error, such as a refusal, means the approval isn't in effect yet and the probe is
      // repeated.
      return fetched || manager::is_absent_node(fetched.error());
    }));
    for (auto [ns, ids] :
         {std::pair{OmemoNamespace::Legacy, &legacy}, std::pair{OmemoNamespace::Omemo2, &two}}) {
      // An empty list is not published at all, so "no devices" in the cases means that the node
      // doesn't exist.
      if (ids->empty()) continue;
      // The publish options ask for the open access model, under which reading the node doesn't
      // depend on a presence subscription.
      Element options("x", "jabber:x:data");
      options.set_attr("type", "submit");
      for (auto [var, value] :
           {std::pair{"FORM_TYPE", "http://jabber.org/protocol/pubsub#publish-options"},
            std::pair{"pubsub#access_model", "open"}}) {
        options.append(Element("field", "jabber:x:data")
                           .set_attr("var", var)
                           .append(Element("value", "jabber:x:data").append_text(value)));
      }
      Element pubsub("pubsub", std::string(kPubsub));
      pubsub.append(Element("publish", std::string(kPubsub))
                        .set_attr("node", list_node(ns))
                        .append(Element("item", std::string(kPubsub))
                                    .set_attr("id", "current")
                                    .append(device_list_element(ns, *ids))));
      pubsub.append(Element("publish-options", std::string(kPubsub)).append(std::move(options)));
      // No target: the contact publishes on its own account.
      auto done =
          contacts_.back()->run(theirs.iq(std::nullopt, std::move(pubsub), manager::IqKind::Set));
      ASSERT_TRUE(done) << done.error().to_string();
    }
  }

  // A device of `name` on the python peer, signed in and published in both versions.
  OmemoPeer& peer_device(std::string_view name) {
    // The peer is a separate process-side client with its own OMEMO library, so it needs a
    // registered account, the server's address and port, and the CA file to accept the server's
    // certificate. Its log is kept in the server's directory under the user's name.
    auto registered = server_->register_account(user(name), kPassword);
    if (!registered) throw std::runtime_error(registered.error().to_string());
    peers_.push_back(std::make_unique<OmemoPeer>(server_->directory() / (user(name) + ".log")));
    peers_.back()->request({{"cmd", "connect"},
                            {"jid", jid(name) + "/peer"},
                            {"password", kPassword},
                            {"host", std::string(server_->address())},
                            {"port", server_->ports().c2s},
                            {"ca_file", server_->ca_file().string()}});
    // The vector holds pointers, so the reference stays valid when more peers are added, until
    // TearDown clears them.
    return *peers_.back();
  }

  // Stores the mode directly, so a test can fix how a chat is sealed without going through the
  // automatic choice.
  void set_mode(const std::string& chat, std::string_view mode) {
    auto set = block(tessarin_crypto::omemo::store::SignalStore::set_chat_mode(
        database(), me_, chat, std::string(mode)));
    ASSERT_TRUE(set) << set.error().to_string();
  }

  // Reads the table itself instead of calling chat_encryption_mode, which gives plaintext for a
  // missing row too. This way a stored "plaintext" can be told from no decision.
  std::optional<std::string> stored_mode(const std::string& chat) {
    return query_text(fmt::format(
        "SELECT mode FROM chat_encryption WHERE account = '{}' AND chat_id = '{}'", me_, chat));
  }

  static inline std::unique_ptr<tessarin_test::Prosody> server_;
  static inline std::string start_error_;
  std::string suffix_;
  std::string me_;
  // Declared before bus_, which is started on this loop's executor.
  rt::Arbiter loop_{"encryption-prosody-test"};
  rt::Addr<events::EventBus> bus_ = rt::start<events::EventBus>(loop_.executor());
  std::shared_ptr<EventRecord> record_ = std::make_shared<EventRecord>();
  std::unique_ptr<TestClient> client_;
  // Declared after client_, so it is destroyed before the client it refers to.
  std::optional<PolicyTransport> transport_;
  std::vector<std::unique_ptr<TestClient>> contacts_;
  std::vector<std::unique_ptr<OmemoPeer>> peers_;
};

// Each case publishes one combination of device lists and then checks everything the choice leaves
// behind: the stored mode, the subscriptions, the change event and the notice in the chat.
TEST_F(EncryptionProsodyTest, AutomaticChoiceFromPublishedDeviceLists) {
  struct ChoiceCase {
    std::string name;
    std::vector<std::uint32_t> legacy;
    std::vector<std::uint32_t> two;
    bool enabled;
    std::string mode;
    std::string notice;
  };
  // Modern wins when both versions have the same number of devices, as in "both" with 1 and 1.
  // More legacy devices tip the choice to legacy, as in "threeone" with 3 against 1. When OMEMO 2
  // is switched off, a contact with only modern devices stays in plaintext and the notice says how
  // to change that.
  const ChoiceCase cases[] = {
      {"nodevices",
       {},
       {},
       true,
       "plaintext",
       "Encryption remains off. No OMEMO devices were found for this contact."},
      {"legacyonly",
       {11},
       {},
       true,
       "omemo_legacy",
       "Encryption was set automatically to Compatible (OMEMO Legacy). This contact has no "
       "Modern (OMEMO 2) devices."},
      {"twoon", {}, {21}, true, "omemo2", "Encryption was set automatically to Modern (OMEMO 2)."},
      {"twooff",
       {},
       {21},
       false,
       "plaintext",
       "Encryption remains off. This contact only has Modern (OMEMO 2) devices. Enable OMEMO 2 "
       "in Settings to encrypt."},
      {"both", {11}, {21}, true, "omemo2", "Encryption was set automatically to Modern (OMEMO 2)."},
      {"threeone",
       {11, 12, 13},
       {21},
       true,
       "omemo_legacy",
       "Encryption was set automatically to Compatible (OMEMO Legacy). This contact has more "
       "Compatible devices (3 vs 1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_lists(c.name, c.legacy, c.two);
    const std::string contact = jid(c.name);
    // The transport is shared by all cases, so the targets noted for the previous contact have to
    // go before counting.
    transport_->subscribed.clear();
    block(encryption::autodetect_encryption_for_chat(bus_, *transport_, me_, contact, c.enabled));
    EXPECT_EQ(stored_mode(contact), c.mode);
    const bool encrypted = c.mode != "plaintext";
    // An encrypted result subscribes twice and a plaintext one not at all, whichever encrypted
    // mode was chosen: "legacyonly" also expects 2.
    EXPECT_EQ(transport_->subscribed.size(), encrypted ? 2u : 0u);
    // Events reach the recorder on the loop, some time after the call returns, so this polls. The
    // record still holds the events of earlier contacts; they are skipped, and the first one for
    // this contact has to match.
    EXPECT_TRUE(rt::test_support::eventually([&] {
      for (const auto& changed : record_->of<events::ChatEncryptionChanged>()) {
        if (changed.update.chat_id != contact) continue;
        return changed.update.mode == c.mode &&
               changed.update.state == (encrypted ? "active" : "disabled");
      }
      return false;
    }));
    EXPECT_TRUE(rt::test_support::eventually([&] {
      for (const auto& live : record_->of<events::MessageReceived>()) {
        if (live.message.chat_id.str() == contact) return live.message.text == c.notice;
      }
      return false;
    }));
  }
}

// Seals one stanza in each mode, checks what remains visible outside the encryption, then sends it
// and has an independent library decrypt it. Agreement with our own decoder alone would not show
// that other clients can read the result.
TEST_F(EncryptionProsodyTest, SealedMessagesAreReadByThePeer) {
  manager::OmemoManager m(me_, database(), *transport_);
  // Our identity is published for both versions, since the same engine seals in both modes and the
  // peer needs our keys to open the messages.
  for (auto ns : {OmemoNamespace::Legacy, OmemoNamespace::Omemo2}) {
    auto published = block(m.publish_own_identity_ns(ns));
    ASSERT_TRUE(published) << published.error().to_string();
  }
  OmemoPeer& bob = peer_device("bob");
  const std::string contact = jid("bob");
  struct SealCase {
    std::string mode;
    std::vector<std::string> outside;  // public children of the sealed stanza, in order
    std::vector<std::string> inside;   // elements the peer finds in the envelope
  };
  // The reply shows the difference: omemo2 moves it into the envelope, while legacy leaves it in
  // the open, having no place for it inside. The geoloc and langtrans elements are missing from
  // both public lists.
  const SealCase cases[] = {
      {"omemo2",
       {"origin-id", "encrypted", "store", "body", "fallback", "encryption"},
       {"reply", "Description"}},
      {"omemo_legacy",
       {"reply", "origin-id", "encrypted", "store", "body", "fallback", "encryption"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(contact, c.mode);
    Element stanza = xmpp::make_message(xmpp::MessageType::Chat).set_attr("to", contact);
    stanza.append(Element("body", std::string(xmpp::ns::kClient)).append_text("hello " + c.mode));
    stanza.append(Element("reply", "urn:xmpp:reply:0").set_attr("id", "earlier"));
    stanza.append(Element("Description", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"));
    stanza.append(Element("geoloc", "http://jabber.org/protocol/geoloc"));
    stanza.append(Element("x", "urn:xmpp:langtrans"));
    stanza.append(Element("origin-id", "urn:xmpp:sid:0").set_attr("id", "o-" + c.mode));
    // Seals in place: afterwards the stanza holds the encrypted form, and the returned value only
    // lists the devices left out.
    auto omitted =
        block(encryption::maybe_encrypt_stanza(me_, &m, stanza, {contact, false, "", ""}));
    ASSERT_TRUE(omitted) << omitted.error().to_string();
    std::vector<std::string> outside;
    for (const auto& child : stanza.children()) outside.push_back(child.name());
    // OMEMO 2 carries the protected children inside; legacy OMEMO drops what it cannot
    // protect (link preview, location, translations) rather than sending it in the clear.
    EXPECT_EQ(outside, c.outside);
    // Clients that can't decrypt show this body, so it must be the fixed fallback text and none of
    // the original "hello".
    EXPECT_EQ(stanza.child_text("body", xmpp::ns::kClient),
              std::string(encryption::kEncryptedFallbackBody));
    auto sent = client_->run((*client_)->sender.send_stanza(std::move(stanza)));
    ASSERT_TRUE(sent) << sent.error().to_string();
    json read;
    // The peer hands over one message at a time, and others may come before the one just sent.
    // Reading goes on until the body matches, or stops at an error so that the checks below can
    // report it.
    do {
      read = bob.request({{"cmd", "messages"}, {"count", 1}})["messages"].at(0);
    } while (read.value("body", "") != "hello " + c.mode && !read.contains("error"));
    EXPECT_FALSE(read.contains("error")) << read.dump();
    EXPECT_FALSE(read.contains("sce_error")) << read.dump();
    for (const auto& inside : c.inside) {
      bool found = false;
      for (const auto& payload : read.value("payloads", json::array())) {
        // The peer's XML writer may give an element a namespace prefix, so both spellings count:
        // "<Description" and, for instance, "<rdf:Description".
        found = found || payload.get<std::string>().find("<" + inside) != std::string::npos ||
                payload.get<std::string>().find(":" + inside) != std::string::npos;
      }
      EXPECT_TRUE(found) << inside << " in " << read.dump();
    }
  }

  // A contact without any device: the encryption fails and nothing is sent.
  const std::string nobody = jid("nobody");
  ASSERT_TRUE(server_->register_account(user("nobody"), kPassword));
  // The mode demands encryption but the account has published no keys. Sealing has to fail here
  // and must not fall back to plaintext.
  set_mode(nobody, "omemo2");
  Element stanza = xmpp::make_message(xmpp::MessageType::Chat).set_attr("to", nobody);
  stanza.append(Element("body", std::string(xmpp::ns::kClient)).append_text("secret"));
  auto failed = block(encryption::maybe_encrypt_stanza(me_, &m, stanza, {nobody, false, "", ""}));
  EXPECT_FALSE(failed);
}

// A personal-eventing item sealed for its readers: each reader opens it, no one else does, and an
// envelope that names another publisher, outside or inside the encryption, yields nothing.
TEST_F(EncryptionProsodyTest, ASealedItemOpensForItsReadersOnly) {
  // Declared before the engines, which refer to the transports, so that the engines are destroyed
  // first. Both vectors hold pointers, which keeps the addresses stable as they grow.
  std::vector<std::unique_ptr<PolicyTransport>> transports;
  std::vector<std::unique_ptr<manager::OmemoManager>> engines;
  // Publishes the account's OMEMO 2 identity as part of creating the engine, because others can
  // encrypt for it only once its keys can be fetched. The returned pointer is owned by the engines
  // vector and valid until the test ends.
  const auto engine_of = [&](manager::OmemoTransport& transport, std::string account) {
    engines.push_back(
        std::make_unique<manager::OmemoManager>(std::move(account), database(), transport));
    auto published = block(engines.back()->publish_own_identity_ns(OmemoNamespace::Omemo2));
    EXPECT_TRUE(published) << published.error().to_string();
    return engines.back().get();
  };
  const auto contact_engine = [&](std::string_view name) {
    contacts_.push_back(sign_in(name));
    transports.push_back(std::make_unique<PolicyTransport>(**contacts_.back()));
    return engine_of(*transports.back(), jid(name));
  };
  manager::OmemoManager* mine = engine_of(*transport_, me_);
  manager::OmemoManager* reader = contact_engine("reader");
  manager::OmemoManager* outsider = contact_engine("outsider");
  const Element place = tessarin_proto::ops::user_location::location_payload(
      {.latitude = 52.52, .longitude = 13.41, .label = "Home"});
  // Always seals for the reader alone. The user "by" is named twice: openly on the envelope and
  // again inside the encryption, which is what the cases below play against each other.
  const auto seal = [&](const std::string& by, manager::OmemoManager* engine) {
    auto sealed = block(encryption::seal_pubsub_payload(by, engine, {jid("reader")}, place));
    EXPECT_TRUE(sealed) << sealed.error().to_string();
    return xmpp::xep::pte::PteEncrypted::parse(sealed ? *sealed : Element("x", "y")).value();
  };
  const xmpp::xep::pte::PteEncrypted envelope = seal(me_, mine);
  EXPECT_EQ(envelope.by.str(), me_);
  // Opens an envelope as an item found on our own account, so the expected publisher is always
  // me_. The result has three levels: an error, success with nothing to show, or the list of
  // opened elements.
  const auto opened_by = [&](xmpp::xep::pte::PteEncrypted sealed, manager::OmemoManager* engine) {
    return block(encryption::unseal_pubsub_payload(std::move(sealed), me_, engine));
  };

  auto by_outsider = opened_by(envelope, outsider);
  // The outsider isn't among the recipients; an error and an empty result are both accepted, as
  // long as no content comes out.
  EXPECT_FALSE(by_outsider && *by_outsider);
  auto claimed = envelope;
  // Only the open name is changed; the ciphertext is still the one the reader can decrypt. The
  // mismatch with the expected publisher gives a success with nothing in it, not an error.
  claimed.by = xmpp::BareJid::parse(jid("outsider")).value();
  auto by_other = opened_by(claimed, reader);
  ASSERT_TRUE(by_other) << by_other.error().to_string();
  EXPECT_FALSE(*by_other);
  // The outsider's own sealed item passed off as ours: its content envelope names the outsider.
  auto relabelled = seal(jid("outsider"), outsider);
  // Now the open name fits the expected publisher and the reader is a true recipient, so only the
  // name inside the encryption can give the item away.
  relabelled.by = envelope.by;
  auto from_other = opened_by(relabelled, reader);
  EXPECT_FALSE(from_other && *from_other && !(*from_other)->empty());

  // The genuine envelope is opened last. It shares its ciphertext with the refused copy above, so
  // this also shows that the refusal used up nothing that opening it needs.
  auto opened = opened_by(envelope, reader);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(*opened);
  ASSERT_EQ((*opened)->size(), 1u);
  EXPECT_EQ((*opened)->front().child_text("text", "http://jabber.org/protocol/geoloc"), "Home");
  // The item was built with latitude 52.52, and the reader sees one decimal place, 52.5.
  EXPECT_EQ((*opened)->front().child_text("lat", "http://jabber.org/protocol/geoloc"), "52.5");
  EXPECT_EQ(opened_by(envelope, nullptr).error().to_string(), "not connected; cannot decrypt");
}

// A trust message as the peer's library writes the key: an Ed25519 form with the sign bit set
// still names the Curve25519 key our store holds.
TEST(TrustMessageFromThePeer, SignBitOneReadsAsTheStoredKey) {
  OmemoPeer peer;
  // The command is used for the key it returns, in Curve25519 form; the signature isn't looked at.
  const json signed_key = peer.request({{"cmd", "xeddsa_sign"}, {"msg", "AA=="}});
  const std::string mont = signed_key["mont_pub"].get<std::string>();
  const std::string ed = peer.request({{"cmd", "forms"}, {"mont", mont}, {"sign", true}})["ed"];
  const auto ed_bytes = base::base64::decode(ed).value();
  // An Ed25519 public key is 32 bytes with the sign in the top bit of the last one. This makes
  // sure the bit is really set, since with 0 the test would not cover the case it is for.
  ASSERT_EQ(static_cast<unsigned char>(ed_bytes.at(31)) & 0x80, 0x80);
  auto message = Element::parse(
      "<trust-message xmlns='urn:xmpp:tm:1' usage='urn:xmpp:atm:1' encryption='urn:xmpp:omemo:2'>"
      "<key-owner jid='a@x'><trust>" +
      ed + "</trust></key-owner></trust-message>");
  ASSERT_TRUE(message);
  const auto claims = tessarin_proto::trust_message::parse(std::vector<Element>{*message});
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 1u);
  const auto mont_bytes = base::base64::decode(mont).value();
  // Builds the stored form by hand: 0x05, then the 32 bytes of the Curve25519 key, 33 in all.
  std::vector<std::uint8_t> stored{0x05};
  stored.insert(stored.end(), mont_bytes.begin(), mont_bytes.end());
  // Two Ed25519 points that differ only in sign have the same Curve25519 key, so parsing must drop
  // the bit. If it leaked into the key, the claim would match no stored identity.
  EXPECT_EQ(claims->front().identity_key, stored);
}

}  // namespace encryption_prosody_test
}  // namespace
}  // namespace tessarin_test::proto
