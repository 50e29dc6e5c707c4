// OMEMO on a live Prosody: our manager sends over our XMPP client, the devices of the other
// side are python-omemo peers signed in with slixmpp that publish their device lists and
// bundles on the server and read what arrives. Both versions: key exchange in both directions
// and then plain messages, an identity whose Ed25519 key has the sign bit set, a members-only
// room, the devices left out and why, and sessions kept across a new device and a new signed
// prekey.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "fixtures/prosody/prosody.hpp"
#include "omemo_peer.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db/store_test_support.hpp"
#include "xmpp/client_test_support.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace {
namespace omemo_prosody_test {

using namespace std::chrono_literals;
using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using manager::test_support::bundle_element;
using manager::test_support::device_list_element;
using manager::test_support::list_node;
using manager::test_support::ns_uri;
using tessarin_test::omemo_peer::OmemoPeer;
using xmpp::Element;
using xmpp::test_support::TestClient;
using json = nlohmann::json;

constexpr std::string_view kPassword = "wire secret";
constexpr std::string_view kPubsub = "http://jabber.org/protocol/pubsub";
constexpr std::string_view kProtected = "urn:example:protected";

// Our account's network access over our client's stream.
class ClientTransport : public OmemoTransport {
 public:
  explicit ClientTransport(xmpp::client::Client& client) : client_(client) {}

  rt::Task<base::Result<std::optional<Element>>> iq(std::optional<std::string> target,
                                                    Element payload, IqKind kind) override {
    Element request =
        xmpp::make_iq(kind == IqKind::Get ? xmpp::IqType::Get : xmpp::IqType::Set, "");
    if (target) request.set_attr("to", *target);
    request.append(std::move(payload));
    auto answer = co_await client_.iq.request(std::move(request), 20s);
    if (!answer) co_return std::move(answer.error());
    if (xmpp::iq_type(*answer) == xmpp::IqType::Error) {
      const Element* error = answer->children_named("error").first();
      const Element* condition = error ? error->children().first() : nullptr;
      co_return base::fail("iq error: " + (condition ? condition->name() : std::string("?")));
    }
    const Element* first = answer->children().first();
    if (first == nullptr) co_return std::optional<Element>();
    co_return std::optional<Element>(*first);
  }
  rt::Task<base::Result<void>> subscribe(std::string, std::string) override {
    co_return base::ok();
  }
  rt::Task<base::Result<void>> message(std::string target, Element payload) override {
    Element stanza = xmpp::make_message(xmpp::MessageType::Chat).set_attr("to", target);
    stanza.append(std::move(payload)).append(protocol::build_store_hint());
    auto sent = co_await client_.sender.send_stanza(std::move(stanza));
    if (!sent) co_return std::move(sent.error());
    co_return base::ok();
  }

 private:
  xmpp::client::Client& client_;
};

// A message that reached us, with our key opened.
struct Arrived {
  std::string from;
  std::uint32_t sid = 0;
  bool prekey = false;
  std::optional<std::string> body;  // none for a message without payload
};

class OmemoProsodyTest : public tessarin_data::db::test_support::DatabaseTest,
                         public ::testing::WithParamInterface<OmemoNamespace> {
 protected:
  static void SetUpTestSuite() {
    auto started = tessarin_test::Prosody::start();
    if (!started) {
      start_error_ = started.error().to_string();
      return;
    }
    server_ = std::make_unique<tessarin_test::Prosody>(std::move(*started));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_) << start_error_;
    // Each test has accounts of its own, so that the nodes of earlier tests stay apart.
    static int tests = 0;
    suffix_ = std::to_string(++tests) + (omemo2() ? "two" : "old");
    me_ = jid("me");
    ASSERT_TRUE(server_->register_account(user("me"), kPassword));
    client_.emplace(xmpp::test_support::prosody_config(*server_, user("me"), std::string(kPassword),
                                                       xmpp::negotiation::Transport::StartTls));
    (*client_).expect<xmpp::stream::Online>();
    // Available, so that messages to our bare JID reach this resource too.
    auto present = client_->run(
        (*client_)->sender.send_stanza(xmpp::make_presence(xmpp::PresenceType::Available)));
    ASSERT_TRUE(present) << present.error().to_string();
    transport_.emplace(**client_);
    // Our device: its identity in our rows, its bundle and the device list on the server.
    auto protocol = session::SignalProtocol::create();
    ASSERT_TRUE(protocol);
    auto identity = protocol->generate_identity(omemo2(), 20);
    ASSERT_TRUE(identity) << identity.error().to_string();
    ASSERT_TRUE(block(session::persist_generated_identity(store(), *identity)));
    own_device_ = identity->device_id;
    publish(bundle_node(own_device_), omemo2() ? std::to_string(own_device_) : "current",
            bundle_element(ns(), *identity));
    publish(list_node(ns()), "current", device_list_element(ns(), {own_device_}));
  }
  void TearDown() override {
    peers_.clear();
    if (client_) client_->run((*client_)->close());
  }

  OmemoNamespace ns() const { return GetParam(); }
  bool omemo2() const { return ns() == OmemoNamespace::Omemo2; }
  std::string user(std::string_view name) const { return std::string(name) + suffix_; }
  std::string jid(std::string_view name) const {
    return user(name) + "@" + std::string(server_->domain());
  }
  std::string bundle_node(std::uint32_t device) const {
    return manager::test_support::bundle_node(ns(), device);
  }
  SignalStore store() { return SignalStore(pool(), me_, ns_uri(ns())); }
  OmemoManager manager() { return OmemoManager(me_, pool(), *transport_); }

  // Publishes an item on our own node, open to everybody.
  void publish(const std::string& node, const std::string& id, Element payload) {
    Element options("x", "jabber:x:data");
    options.set_attr("type", "submit");
    for (auto [var, value] :
         {std::pair{"FORM_TYPE", "http://jabber.org/protocol/pubsub#publish-options"},
          std::pair{"pubsub#access_model", "open"}, std::pair{"pubsub#max_items", "max"}}) {
      options.append(Element("field", "jabber:x:data")
                         .set_attr("var", var)
                         .append(Element("value", "jabber:x:data").append_text(value)));
    }
    Element pubsub("pubsub", std::string(kPubsub));
    pubsub.append(Element("publish", std::string(kPubsub))
                      .set_attr("node", node)
                      .append(Element("item", std::string(kPubsub))
                                  .set_attr("id", id)
                                  .append(std::move(payload))));
    pubsub.append(Element("publish-options", std::string(kPubsub)).append(std::move(options)));
    auto done = block(transport_->iq(std::nullopt, std::move(pubsub), IqKind::Set));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // A device of `name` signed in, its bundles and device-list entry published.
  struct Device {
    std::unique_ptr<OmemoPeer> peer;
    std::string jid;
    std::uint32_t id = 0;
    bool ed_sign_bit = false;
  };
  Device& device(std::string_view name, json options = json::object()) {
    const std::string account = jid(name);
    if (std::ranges::none_of(peers_, [&](const Device& d) { return d.jid == account; })) {
      auto registered = server_->register_account(user(name), kPassword);
      if (!registered) throw std::runtime_error(registered.error().to_string());
    }
    Device added;
    added.peer = std::make_unique<OmemoPeer>(
        server_->directory() / (user(name) + "-" + std::to_string(peers_.size()) + ".log"));
    added.jid = account;
    json request = {{"cmd", "connect"},
                    {"jid", account + "/d" + std::to_string(peers_.size())},
                    {"password", kPassword},
                    {"host", std::string(server_->address())},
                    {"port", server_->ports().c2s},
                    {"ca_file", server_->ca_file().string()}};
    request.update(options);
    const json answer = added.peer->request(request);
    added.id = answer["device_id"].get<std::uint32_t>();
    added.ed_sign_bit = answer["ed_sign_bit"].get<bool>();
    peers_.push_back(std::move(added));
    return peers_.back();
  }

  // Fetches the account's device list into our store, as the session does when it learns of a
  // change.
  void learn_devices(const std::string& account) {
    OmemoManager m = manager();
    auto fetched = block(m.fetch_device_list(account, ns()));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
  }

  // The next message from our account that the device read; those of others are passed by.
  json read(Device& device) {
    while (true) {
      json message = device.peer->request({{"cmd", "messages"}, {"count", 1}})["messages"].at(0);
      if (message.value("from", "") == me_ || message.contains("error")) return message;
    }
  }

  // Sends the sealed element to `to` as a chat (or room) message.
  void send(const std::string& to, const Element& encrypted,
            xmpp::MessageType type = xmpp::MessageType::Chat) {
    Element stanza = xmpp::make_message(type).set_attr("to", to);
    stanza.append(encrypted).append(protocol::build_store_hint());
    auto sent = client_->run((*client_)->sender.send_stanza(std::move(stanza)));
    ASSERT_TRUE(sent) << sent.error().to_string();
  }

  // Seals `body` for the recipients (OMEMO 2 with a protected element) and sends it to `to`.
  EncryptedOutput seal_and_send(std::vector<std::string> recipients, const std::string& to,
                                const std::string& body,
                                xmpp::MessageType type = xmpp::MessageType::Chat) {
    OmemoManager m = manager();
    base::Result<EncryptedOutput> sealed = base::fail("not sealed");
    if (omemo2()) {
      std::vector<Element> payloads = {Element("mark", std::string(kProtected))};
      sealed = block(m.encrypt_two_with_payloads(payloads, recipients, to, {{"", body}}));
    } else {
      sealed = block(m.encrypt_legacy(recipients, body));
    }
    if (!sealed) throw std::runtime_error(sealed.error().to_string());
    send(to, sealed->element, type);
    return std::move(*sealed);
  }

  // What a device read of our message: body, protected element, envelope checks.
  void expect_read(const json& message, const std::string& body, bool kex) {
    SCOPED_TRACE(message.dump());
    EXPECT_FALSE(message.contains("error"));
    EXPECT_FALSE(message.contains("sce_error"));
    EXPECT_EQ(message.value("from", ""), me_);
    EXPECT_EQ(message.value("body", ""), body);
    EXPECT_EQ(message.value("kex", !kex), kex);
    EXPECT_EQ(message.value("sid", 0u), own_device_);
    if (omemo2()) {
      ASSERT_TRUE(message.contains("payloads"));
      ASSERT_EQ(message["payloads"].size(), 1u);
      EXPECT_NE(message["payloads"][0].get<std::string>().find(kProtected), std::string::npos);
    }
  }

  // Reads our client's messages until `done`, opening our key in each OMEMO one.
  std::vector<Arrived> receive_until(const std::function<bool(const std::vector<Arrived>&)>& done) {
    std::vector<Arrived> arrived;
    while (!done(arrived)) {
      auto event = client_->next();
      auto* received = std::get_if<xmpp::stream::StanzaReceived>(&event);
      if (received == nullptr) continue;
      const Element& stanza = received->stanza;
      const Element* carried = stanza.child("encrypted", ns_uri(ns()));
      if (carried == nullptr) continue;
      auto from = xmpp::stanza_from(stanza);
      if (!from || !*from) continue;
      arrived.push_back(open(from->value().to_bare().str(), *carried));
    }
    return arrived;
  }

  Arrived open(const std::string& sender, const Element& encrypted) {
    auto parsed = protocol::parse_encrypted(encrypted);
    if (!parsed) throw std::runtime_error("unreadable <encrypted>");
    auto keys = protocol::find_keys_for(encrypted, me_, own_device_);
    if (keys.empty()) throw std::runtime_error("no key for us from " + sender);
    std::move_only_function<base::Result<int>(const tessarin_crypto::secret::SecretBytes&)> step =
        [](const tessarin_crypto::secret::SecretBytes&) -> base::Result<int> { return 0; };
    auto decrypted = block(session::SignalProtocol::decrypt_with<int>(
        store(), omemo2(), sender, parsed->sid, keys[0].data, keys[0].prekey, std::move(step)));
    if (!decrypted) throw std::runtime_error(decrypted.error().to_string());
    Arrived out{sender, parsed->sid, keys[0].prekey, std::nullopt};
    if (!parsed->payload) return out;
    const auto key = decrypted->first.key.view();
    if (omemo2()) {
      auto plain = protocol::decrypt_payload_two(key, *parsed->payload);
      if (!plain) throw std::runtime_error(plain.error().to_string());
      auto envelope = Element::parse(std::string(plain->begin(), plain->end()));
      if (!envelope) throw std::runtime_error(envelope.error().to_string());
      auto sce = protocol::parse_sce(*envelope);
      if (!sce) throw std::runtime_error(sce.error().to_string());
      EXPECT_EQ(sce->from, sender);
      out.body = sce->body;
    } else {
      auto plain = protocol::decrypt_body_legacy(key, parsed->iv, *parsed->payload);
      if (!plain) throw std::runtime_error(plain.error().to_string());
      out.body = std::string(plain->begin(), plain->end());
    }
    return out;
  }

  // Whether our key for the device in the element is a prekey message; none without a key.
  static std::optional<bool> prekey_for(const Element& encrypted, const std::string& jid,
                                        std::uint32_t device) {
    auto keys = protocol::find_keys_for(encrypted, jid, device);
    if (keys.empty()) return std::nullopt;
    return keys[0].prekey;
  }

  // An IQ to `to` over our client; fails the test unless it is answered with a result.
  void iq_set(const std::string& to, Element payload) {
    Element request = xmpp::make_iq(xmpp::IqType::Set, "").set_attr("to", to);
    request.append(std::move(payload));
    auto answer = client_->run((*client_)->iq.request(std::move(request), 20s));
    ASSERT_TRUE(answer) << answer.error().to_string();
    ASSERT_EQ(xmpp::iq_type(*answer), xmpp::IqType::Result) << answer->to_string();
  }

  // A members-only room that shows real JIDs, with us as owner and the accounts as members.
  std::string make_room(const std::vector<std::string>& members) {
    const std::string room = user("room") + "@" + std::string(server_->muc_domain());
    Element join = xmpp::make_presence(xmpp::PresenceType::Available).set_attr("to", room + "/me");
    join.append(Element("x", "http://jabber.org/protocol/muc"));
    auto sent = client_->run((*client_)->sender.send_stanza(std::move(join)));
    EXPECT_TRUE(sent);
    while (true) {  // our own presence in the room: it is there
      auto event = client_->next();
      auto* received = std::get_if<xmpp::stream::StanzaReceived>(&event);
      if (received && received->stanza.name() == "presence" &&
          received->stanza.attr("from") == std::optional<std::string_view>(room + "/me")) {
        break;
      }
    }
    auto field = [](std::string var, std::string value) {
      return Element("field", "jabber:x:data")
          .set_attr("var", std::move(var))
          .append(Element("value", "jabber:x:data").append_text(value));
    };
    Element form("x", "jabber:x:data");
    form.set_attr("type", "submit");
    form.append(field("FORM_TYPE", "http://jabber.org/protocol/muc#roomconfig"))
        .append(field("muc#roomconfig_membersonly", "1"))
        .append(field("muc#roomconfig_whois", "anyone"));
    iq_set(room, Element("query", "http://jabber.org/protocol/muc#owner").append(std::move(form)));
    for (const auto& member : members) {  // one item per request: the server reads the first
      iq_set(room, Element("query", "http://jabber.org/protocol/muc#admin")
                       .append(Element("item", "http://jabber.org/protocol/muc#admin")
                                   .set_attr("affiliation", "member")
                                   .set_attr("jid", member)));
    }
    return room;
  }

  OmemoDeviceTrust trust_of(const std::string& jid, std::uint32_t device) {
    auto trust = block(store().identity_trust(jid, device));
    if (!trust || !*trust) throw std::runtime_error("no identity for " + jid);
    return **trust;
  }
  void set_trust(const std::string& jid, std::uint32_t device, OmemoDeviceTrust trust) {
    auto key = block(store().load_identity(jid, device));
    ASSERT_TRUE(key && *key);
    auto set = block(store().set_identity_trust({jid, device, **key}, trust,
                                                tessarin_core::enums::OmemoTrustSource::Manual));
    ASSERT_TRUE(set && *set);
  }

  static inline std::unique_ptr<tessarin_test::Prosody> server_;
  static inline std::string start_error_;
  std::string suffix_;
  std::string me_;
  std::uint32_t own_device_ = 0;
  std::optional<TestClient> client_;
  std::optional<ClientTransport> transport_;
  std::deque<Device> peers_;
};

TEST_P(OmemoProsodyTest, KeyExchangeBothWaysThenPlainMessages) {
  Device& other = device("me", {{"carbons", true}});  // our second device
  Device& b1 = device("b", {{"sign_bit", true}});
  Device& b2 = device("b");
  EXPECT_TRUE(b1.ed_sign_bit);
  learn_devices(me_);

  // Ours first: a key exchange with every device of B and our other one.
  seal_and_send({b1.jid}, b1.jid, "hello");
  for (Device* d : {&b1, &b2, &other}) expect_read(read(*d), "hello", true);

  // Each answers (B's first device with a text of its own); once we have read from each,
  // our messages are plain ones.
  b1.peer->request({{"cmd", "send"}, {"ns", ns_uri(ns())}, {"to", me_}, {"body", "hi back"}});
  auto arrived = receive_until([&](const std::vector<Arrived>& seen) {
    return std::ranges::all_of(std::vector<Device*>{&b1, &b2, &other},
                               [&](Device* d) {
                                 return std::ranges::any_of(
                                     seen, [&](const Arrived& a) { return a.sid == d->id; });
                               }) &&
           std::ranges::any_of(seen, [](const Arrived& a) { return a.body.has_value(); });
  });
  auto reply = std::ranges::find_if(arrived, [](const Arrived& a) { return a.body.has_value(); });
  EXPECT_EQ(reply->from, b1.jid);
  EXPECT_EQ(reply->body, "hi back");
  EXPECT_FALSE(reply->prekey);  // over the session we started

  auto plain = seal_and_send({b1.jid}, b1.jid, "plain now");
  for (Device* d : {&b1, &b2, &other}) {
    EXPECT_EQ(prekey_for(plain.element, d->jid, d->id), false) << d->id;
    expect_read(read(*d), "plain now", false);
  }

  // Theirs first: a new device of C starts from our published bundle; our answer is plain.
  Device& c = device("c");
  c.peer->request({{"cmd", "send"}, {"ns", ns_uri(ns())}, {"to", me_}, {"body", "from c"}});
  auto from_c = receive_until([&](const std::vector<Arrived>& seen) {
    return std::ranges::any_of(seen, [&](const Arrived& a) { return a.sid == c.id && a.body; });
  });
  auto first = std::ranges::find_if(from_c, [&](const Arrived& a) { return a.sid == c.id; });
  EXPECT_TRUE(first->prekey);
  EXPECT_EQ(first->body, "from c");
  auto answer = seal_and_send({c.jid}, c.jid, "answer to c");
  EXPECT_EQ(prekey_for(answer.element, c.jid, c.id), false);
  expect_read(read(c), "answer to c", false);
}

TEST_P(OmemoProsodyTest, MembersOnlyRoomMessageReachesEveryDeviceOfItsMembers) {
  Device& b1 = device("b");
  Device& b2 = device("b");
  Device& c = device("c");
  const std::string room = make_room({b1.jid, c.jid});
  int nick = 0;
  for (Device* d : {&b1, &b2, &c}) {
    d->peer->request({{"cmd", "join"}, {"room", room}, {"nick", "n" + std::to_string(++nick)}});
  }
  // Their devices read it as from us and, in OMEMO 2, addressed to the room.
  seal_and_send({b1.jid, c.jid}, room, "to the room", xmpp::MessageType::Groupchat);
  for (Device* d : {&b1, &b2, &c}) {
    json message = read(*d);
    EXPECT_EQ(message.value("type", ""), "groupchat");
    EXPECT_EQ(message.value("to", ""), room);
    expect_read(message, "to the room", true);
  }
}

TEST_P(OmemoProsodyTest, DevicesLeftOutByTrustOrWithoutBundleGetNoKey) {
  Device& b1 = device("b");
  Device& b2 = device("b");
  Device& c = device("c");
  const std::uint32_t bare = 4242;  // listed without a usable bundle
  b1.peer->request({{"cmd", "announce_device"}, {"ns", ns_uri(ns())}, {"device", bare}});

  // OMEMO 2 names the reason; the legacy flow reports every failed preparation as a session
  // failure with its text.
  const std::string bundleless =
      b1.jid + "/4242: " +
      (omemo2() ? "no usable bundle published"
                : "session: malformed bundle for " + b1.jid +
                      "/4242: missing <identityKey>; namespace=" + ns_uri(ns()) +
                      " preferred_item=current");
  auto first = seal_and_send({b1.jid}, b1.jid, "first");
  EXPECT_EQ(describe_omitted(first.omitted), bundleless);
  for (Device* d : {&b1, &b2}) expect_read(read(*d), "first", true);
  seal_and_send({c.jid}, c.jid, "for c");
  expect_read(read(c), "for c", true);

  // A rejected device gets no key; the others read on.
  set_trust(b2.jid, b2.id, OmemoDeviceTrust::Rejected);
  auto second = seal_and_send({b1.jid}, b1.jid, "second");
  EXPECT_EQ(describe_omitted(second.omitted),
            b1.jid + "/" + std::to_string(b2.id) + ": rejected trust; " + bundleless);
  EXPECT_EQ(prekey_for(second.element, b2.jid, b2.id), std::nullopt);
  expect_read(read(b1), "second", true);

  // Nobody left: the error names each device and why.
  set_trust(c.jid, c.id, OmemoDeviceTrust::Rejected);
  OmemoManager m = manager();
  auto none = omemo2() ? block(m.encrypt_two({c.jid}, c.jid, "nobody"))
                       : block(m.encrypt_legacy({c.jid}, "nobody"));
  ASSERT_FALSE(none);
  const auto* marker = none.error().find<NoEligibleRecipientDevices>();
  ASSERT_NE(marker, nullptr) << none.error().to_string();
  EXPECT_EQ(none.error().message(), "no eligible recipient devices: " + c.jid + "/" +
                                        std::to_string(c.id) + ": rejected trust");
}

// Sessions rebuilt on the user's reset and over a new signed prekey keep the user's decisions.
class OmemoProsodyTwoTest : public OmemoProsodyTest {};

TEST_P(OmemoProsodyTwoTest, ResetAndNewSignedPrekeyKeepTheUsersDecisions) {
  Device& b1 = device("b");
  Device& b2 = device("b");
  seal_and_send({b1.jid}, b1.jid, "first");
  for (Device* d : {&b1, &b2}) expect_read(read(*d), "first", true);
  set_trust(b1.jid, b1.id, OmemoDeviceTrust::Verified);
  set_trust(b2.jid, b2.id, OmemoDeviceTrust::Rejected);

  // B adds a device; the reset prepares a session with each published one. Meeting the new
  // device turns B strict for the first time: its devices then in use are kept as trusted,
  // but the verified one stays verified and the rejected one rejected.
  Device& b3 = device("b");
  OmemoManager m = manager();
  auto reset = block(m.reset_omemo2_sessions(b1.jid));
  ASSERT_TRUE(reset) << reset.error().to_string();
  EXPECT_EQ(trust_of(b1.jid, b1.id), OmemoDeviceTrust::Verified);
  EXPECT_EQ(trust_of(b2.jid, b2.id), OmemoDeviceTrust::Rejected);
  EXPECT_EQ(trust_of(b3.jid, b3.id), OmemoDeviceTrust::NeedsReview);
  auto after_reset = seal_and_send({b1.jid}, b1.jid, "after reset");
  // In the order of B's published list, which the peer does not keep.
  auto omitted = after_reset.omitted;
  std::ranges::sort(omitted, {}, &OmittedDevice::device);
  std::vector<OmittedDevice> expected = {{b1.jid, b2.id, {OmissionReason::Rejected{}}},
                                         {b1.jid, b3.id, {OmissionReason::NeedsReview{}}}};
  std::ranges::sort(expected, {}, &OmittedDevice::device);
  EXPECT_EQ(describe_omitted(omitted), describe_omitted(expected));
  EXPECT_EQ(prekey_for(after_reset.element, b3.jid, b3.id), std::nullopt);
  expect_read(read(b1), "after reset", true);

  // B's devices publish new signed prekeys; preparing over the sessions there rebuilds them.
  for (Device* d : {&b1, &b2}) {
    auto before = block(store().load_session_bundle_marker(d->jid, d->id));
    ASSERT_TRUE(before && *before);
    d->peer->request({{"cmd", "rotate_signed_prekey"}});
    auto bundle = block(m.fetch_bundle(d->jid, d->id, ns()));
    ASSERT_TRUE(bundle) << bundle.error().to_string();
    auto prepared = block(m.prepare_current_session_from_bundle(store(), d->jid, d->id,
                                                                std::move(*bundle), ns(), false));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    auto after = block(store().load_session_bundle_marker(d->jid, d->id));
    ASSERT_TRUE(after && *after);
    EXPECT_NE((*after)->signed_prekey_public, (*before)->signed_prekey_public);
    EXPECT_EQ((*after)->identity_key, (*before)->identity_key);
  }
  EXPECT_EQ(trust_of(b1.jid, b1.id), OmemoDeviceTrust::Verified);
  EXPECT_EQ(trust_of(b2.jid, b2.id), OmemoDeviceTrust::Rejected);
  auto rotated = seal_and_send({b1.jid}, b1.jid, "after rotation");
  EXPECT_EQ(prekey_for(rotated.element, b2.jid, b2.id), std::nullopt);
  expect_read(read(b1), "after rotation", true);
}

std::string version_name(const ::testing::TestParamInfo<OmemoNamespace>& info) {
  return info.param == OmemoNamespace::Omemo2 ? "omemo2" : "legacy";
}

INSTANTIATE_TEST_SUITE_P(Versions, OmemoProsodyTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);
INSTANTIATE_TEST_SUITE_P(Versions, OmemoProsodyTwoTest, ::testing::Values(OmemoNamespace::Omemo2),
                         version_name);

// What the peers send, read through our decryption.
class OmemoProsodyDecryptTest : public OmemoProsodyTest {
 protected:
  struct Opened {
    std::string from;
    std::uint32_t sid = 0;
    bool prekey = false;
    base::Result<std::optional<DecryptedMessage>> result = base::fail("not decrypted");
    std::optional<Element> element;
    SceVerificationContext context;
  };

  // Decrypts each OMEMO message that reaches our client until `count` with a payload arrived;
  // those without (key-exchange completions) are decrypted and passed by. Room messages are
  // read as from the device's account, addressed to the room.
  std::vector<Opened> decrypt_next(std::size_t count, const std::string& room_sender = "",
                                   const std::string& expected_room = "") {
    std::vector<Opened> out;
    while (out.size() < count) {
      auto event = client_->next();
      auto* received = std::get_if<xmpp::stream::StanzaReceived>(&event);
      if (received == nullptr) continue;
      const Element& stanza = received->stanza;
      const Element* carried = stanza.child("encrypted", ns_uri(ns()));
      if (carried == nullptr) continue;
      auto from = xmpp::stanza_from(stanza);
      if (!from || !*from) continue;
      const bool group = stanza.attr("type") == std::optional<std::string_view>("groupchat");
      SceVerificationContext context;
      context.sender = group ? room_sender : from->value().to_bare().str();
      context.recipient = group ? expected_room : me_;
      context.send_time = std::chrono::system_clock::now();
      context.is_group = group;
      auto parsed = protocol::parse_encrypted(*carried);
      auto keys = protocol::find_keys_for(*carried, me_, own_device_);
      Opened opened{context.sender, parsed ? parsed->sid : 0, !keys.empty() && keys[0].prekey};
      opened.element = *carried;
      opened.context = context;
      OmemoManager m = manager();
      opened.result =
          block(m.decrypt(context.sender, *carried, context, LegacyRepairMode::Immediate));
      if (parsed && parsed->payload) out.push_back(std::move(opened));
    }
    return out;
  }
  static std::string body(const Opened& opened) {
    if (!opened.result) return "<error " + opened.result.error().to_string() + ">";
    if (!*opened.result) return "<none>";
    return (*opened.result)->body;
  }
  void peer_send(Device& d, const std::string& body, json extra = json::object()) {
    json request = {{"cmd", "send"}, {"ns", ns_uri(ns())}, {"to", me_}, {"body", body}};
    request.update(extra);
    const json answer = d.peer->request(request);
    ASSERT_TRUE(answer["errors"].empty()) << answer.dump();
  }
};

TEST_P(OmemoProsodyDecryptTest, PeerDevicesAlternateAndReadOurReplies) {
  Device& b1 = device("b");
  Device& b2 = device("b");
  std::optional<Opened> last;
  // Theirs first: a key exchange from each device, read by us.
  for (int round = 0; round < 3; ++round) {
    for (Device* d : {&b1, &b2}) {
      const std::string text = "round " + std::to_string(round) + " from " + std::to_string(d->id);
      peer_send(*d, text);
      auto opened = decrypt_next(1);
      EXPECT_EQ(opened[0].sid, d->id);
      EXPECT_EQ(body(opened[0]), text);
      // Key exchanges until the device has read from us.
      EXPECT_EQ(opened[0].prekey, round == 0) << text;
      ASSERT_TRUE(opened[0].result && *opened[0].result);
      const auto& sender = (*opened[0].result)->sender;
      ASSERT_TRUE(sender);
      EXPECT_EQ(sender->jid, b1.jid);
      EXPECT_EQ(sender->device_id, d->id);
      EXPECT_EQ(sender->omemo2, omemo2());
      last = std::move(opened[0]);
    }
    if (round == 0) {
      // Our reply goes over the sessions their key exchanges made.
      auto reply = seal_and_send({b1.jid}, b1.jid, "reply");
      for (Device* d : {&b1, &b2}) {
        EXPECT_EQ(prekey_for(reply.element, d->jid, d->id), false);
        expect_read(read(*d), "reply", false);
      }
    }
  }
  // The last one again, as the archive brings it: nothing.
  OmemoManager m = manager();
  auto again = block(m.decrypt(b1.jid, *last->element, last->context, LegacyRepairMode::Off));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(*again);
}

TEST_P(OmemoProsodyDecryptTest, RoomMessageNeedsItsRecipientAndSender) {
  if (!omemo2()) GTEST_SKIP() << "OMEMO 2 only";
  Device& b = device("b");
  const std::string room = make_room({b.jid});
  b.peer->request({{"cmd", "join"}, {"room", room}, {"nick", "b"}});
  const json group = {{"to", room}, {"type", "groupchat"}, {"recipients", {me_}}};

  peer_send(b, "to the room", group);
  auto opened = decrypt_next(1, b.jid, room);
  EXPECT_EQ(body(opened[0]), "to the room");

  json without_to = group;
  without_to["sce_to"] = nullptr;
  peer_send(b, "no recipient", without_to);
  opened = decrypt_next(1, b.jid, room);
  EXPECT_NE(body(opened[0]).find("OMEMO 2 group message is missing mandatory SCE <to> affix"),
            std::string::npos)
      << body(opened[0]);

  json foreign = group;
  foreign["sce_from"] = jid("c");
  peer_send(b, "not mine", foreign);
  opened = decrypt_next(1, b.jid, room);
  EXPECT_NE(body(opened[0]).find("SCE <from> affix does not match the stanza sender"),
            std::string::npos)
      << body(opened[0]);
}

TEST_P(OmemoProsodyDecryptTest, TheFiftyFourthMessageOfAChainBringsOneHeartbeat) {
  if (!omemo2()) GTEST_SKIP() << "OMEMO 2 only";
  Device& b = device("b");
  peer_send(b, "start");
  ASSERT_EQ(body(decrypt_next(1)[0]), "start");
  seal_and_send({b.jid}, b.jid, "reply");
  expect_read(read(b), "reply", false);
  const int empties = b.peer->request({{"cmd", "empties"}, {"count", 0}})["empties"].get<int>();
  auto rows = [&] {
    return query_text(
               "SELECT COUNT(*) || ':' || ifnull(group_concat(sent_counter), '') FROM "
               "omemo_ratchet_health")
        .value_or("?");
  };
  // B's chain after our reply: counters 0 to 53; the 54th message is due.
  for (int chain = 1; chain <= 2; ++chain) {
    for (int n = 1; n <= 54; ++n) {
      if (n == 54) {
        EXPECT_EQ(rows(), chain == 1 ? "0:" : "1:53");
      }
      peer_send(b, "n");
      ASSERT_EQ(body(decrypt_next(1)[0]), "n") << chain << "/" << n;
    }
    // B reads the heartbeat, and its next messages go on a new chain.
    EXPECT_EQ(rows(), chain == 1 ? "1:53" : "2:53,53");
    b.peer->request({{"cmd", "empties"}, {"count", empties + chain}});
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, OmemoProsodyDecryptTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);

}  // namespace omemo_prosody_test
}  // namespace
