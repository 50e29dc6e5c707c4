/*
 * Lets both ends of an OMEMO conversation run in one process over one database. ManagerTest
 * generates identities, stores each under an account and publishes bundles and device lists into
 * ScriptedTransport, which answers the manager's requests from those maps and records what it
 * sends. peer_decrypt then looks up which account keeps a device's keys and opens the recorded
 * element with them. ReceiveTest covers the other direction: B's devices encrypt to us and a
 * manager of ours decrypts. Identities have to be created before anything is sent or read, since
 * the sessions are built from them.
 */
#pragma once

// For the manager's tests: a transport that answers publish-subscribe item requests from what
// the test published into it, peers whose devices are real identities of the engine (kept in
// the same database under the peer's own account, so that they can decrypt what we send), and
// a fixture with our account's identity in both versions.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_crypto::omemo::manager::test_support {

inline constexpr const char* kMe = "me@x";
inline constexpr std::string_view kPubsub = "http://jabber.org/protocol/pubsub";

inline std::string ns_uri(OmemoNamespace ns) {
  return std::string(device::namespace_uri(ns));
}
inline std::string list_node(OmemoNamespace ns) {
  return device::device_list_node(ns);
}
using device::bundle_node;

// Answers items requests from nodes the test fills; records every request.
class ScriptedTransport : public OmemoTransport {
 public:
  // An item published without an id keeps an empty optional, and the answer then leaves the
  // attribute out.
  struct Item {
    std::optional<std::string> id;
    xmpp::Element payload;
  };
  using Key = std::pair<std::string, std::string>;  // target, node

  // Replaces the item with the same id, or appends it.
  void publish(const std::string& target, const std::string& node, std::optional<std::string> id,
               xmpp::Element payload) {
    auto& items = nodes[{target, node}];
    for (auto& item : items) {
      // Two missing ids compare equal, so a second publish without an id replaces the first one
      // instead of adding to it.
      if (item.id == id) {
        item.payload = std::move(payload);
        return;
      }
    }
    items.push_back({std::move(id), std::move(payload)});
  }
  void remove(const std::string& target, const std::string& node, const std::string& id) {
    // The node itself stays, so a later request gets an empty list and not item-not-found.
    std::erase_if(nodes[{target, node}], [&](const Item& item) { return item.id == id; });
  }

  // Tells three kinds of request apart by their content: a publish, a node configuration (read or
  // submitted), and otherwise an items request. The IqKind is not looked at.
  rt::Task<base::Result<std::optional<xmpp::Element>>> iq(std::optional<std::string> target,
                                                          xmpp::Element payload, IqKind) override {
    // Recorded ahead of every refusal, so a test can also see attempts that failed.
    iqs.push_back(payload);
    if (const xmpp::Element* publish = payload.child("publish", kPubsub)) {
      // A request without a target goes to our own account, so it shares its nodes with requests
      // that name kMe.
      const Key key{target.value_or(kMe), std::string(publish->attr("node").value_or(""))};
      if (refused_publishes.contains(key.second)) co_return base::fail("iq error: forbidden");
      // erase() returns 1 the first time and 0 afterwards: the first publish to the node fails and
      // a retry goes through. The mark lets the caller recognise this refusal by type and not by
      // its text.
      if (refuse_publish_once.erase(key.second) > 0) {
        co_return base::fail("iq error: conflict (precondition-not-met)")
            .mark(PreconditionNotMet{});
      }
      const xmpp::Element* item = publish->child("item", kPubsub);
      auto id = item->attr("id");
      // The local pointer named publish hides the member function, hence the explicit this. The
      // payload kept is the item's first child.
      this->publish(key.first, key.second, id ? std::optional<std::string>(*id) : std::nullopt,
                    *item->children().first());
      co_return std::optional<xmpp::Element>();
    }
    if (payload.ns() == "http://jabber.org/protocol/pubsub#owner") {
      const xmpp::Element* configure = payload.children().first();
      // Configurations are looked up by node name alone, whatever the target.
      auto found = configs.find(std::string(configure->attr("node").value_or("")));
      if (found == configs.end())
        co_return base::fail("iq error: item-not-found").mark(AbsentNode{});
      // A child under configure means a form is being submitted, which replaces the stored one
      // whole. Without a child the stored form is returned.
      if (configure->children().first() != nullptr) {  // a submitted form
        found->second = *configure->children().first();
        co_return std::optional<xmpp::Element>();
      }
      xmpp::Element answer("pubsub", "http://jabber.org/protocol/pubsub#owner");
      answer.append(xmpp::Element("configure", "http://jabber.org/protocol/pubsub#owner")
                        .set_attr("node", found->first)
                        .append(found->second));
      co_return std::optional<xmpp::Element>(std::move(answer));
    }
    const xmpp::Element* items = payload.child("items", kPubsub);
    const Key key{target.value_or(kMe), items ? std::string(items->attr("node").value_or("")) : ""};
    // Only items requests get here, so this list leaves out publishes and configuration traffic.
    // It is filled before the hanging and refusal checks, so those requests count too.
    requests.push_back(key);
    if (hanging.contains(key)) {
      // The wait is long enough for a caller's own time limit to end it first; the error after it
      // shows up if no such limit applies.
      co_await rt::sleep(std::chrono::hours(1));
      co_return base::fail("answered too late");
    }
    if (auto refused = refusals.find(key); refused != refusals.end()) {
      // A plain error without the AbsentNode mark, unlike the answer for an unknown node below, so
      // a caller can tell a refusal from absence.
      co_return base::fail(refused->second);
    }
    auto found = nodes.find(key);
    if (found == nodes.end()) co_return base::fail("iq error: item-not-found").mark(AbsentNode{});
    xmpp::Element answer("pubsub", std::string(kPubsub));
    xmpp::Element list("items", std::string(kPubsub));
    list.set_attr("node", key.second);
    // Returns the node's whole content, even when the request names particular item ids.
    for (const auto& item : found->second) {
      xmpp::Element entry("item", std::string(kPubsub));
      if (item.id) entry.set_attr("id", *item.id);
      entry.append(item.payload);
      list.append(std::move(entry));
    }
    answer.append(std::move(list));
    co_return std::optional<xmpp::Element>(std::move(answer));
  }
  rt::Task<base::Result<void>> subscribe(std::string target, std::string node) override {
    // Kept even when refused below. The refusal goes by node name, for any target.
    subscriptions.emplace_back(target, node);
    if (refused_subscriptions.contains(node)) co_return base::fail("iq error: not-allowed");
    co_return base::ok();
  }
  rt::Task<base::Result<void>> message(std::string target, xmpp::Element payload) override {
    // Refused and hanging sends leave no trace in messages, which therefore holds just the
    // accepted ones, in order.
    if (refuse_messages) co_return base::fail("xmpp owner task gone");
    if (hang_messages) {
      co_await rt::sleep(std::chrono::hours(1));
      co_return base::fail("sent too late");
    }
    messages.emplace_back(std::move(target), std::move(payload));
    co_return base::ok();
  }

  std::size_t requests_to(const Key& key) const {
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), key));
  }

  // A key with an empty vector is a node that exists without items, and answers with an empty
  // list. A key that is missing answers item-not-found.
  std::map<Key, std::vector<Item>> nodes;
  // The error text to return for a target and node.
  std::map<Key, std::string> refusals;
  std::set<Key> hanging;
  std::vector<Key> requests;
  std::vector<std::pair<std::string, xmpp::Element>> messages;
  // Every IQ payload in order; node configurations by node (the <x/> form); nodes whose next
  // publish is refused with precondition-not-met; subscriptions made and those refused.
  std::vector<xmpp::Element> iqs;
  std::map<std::string, xmpp::Element> configs;
  std::set<std::string> refuse_publish_once;
  std::set<std::string> refused_publishes;
  std::vector<std::pair<std::string, std::string>> subscriptions;
  std::set<std::string> refused_subscriptions;
  bool refuse_messages = false;
  bool hang_messages = false;
};

inline std::string b64(std::span<const std::uint8_t> bytes) {
  return protocol::encode_base64(bytes);
}

// The bundle element of a generated identity, as a device publishes it.
inline xmpp::Element bundle_element(OmemoNamespace ns, const session::GeneratedIdentity& id) {
  // Both versions carry the same parts here and differ in element names, attribute names and
  // namespace, so one flag selects all of them.
  const bool two = ns == OmemoNamespace::Omemo2;
  const std::string uri = ns_uri(ns);
  auto text = [&](std::string name, std::span<const std::uint8_t> bytes) {
    xmpp::Element element(std::move(name), uri);
    element.append_text(b64(bytes));
    return element;
  };
  xmpp::Element bundle("bundle", uri);
  // Only the public halves go into the bundle. The id beside each prekey is how a sender's key
  // exchange later names the one it used.
  bundle.append(text(two ? "spk" : "signedPreKeyPublic", id.signed_prekey_public)
                    .set_attr(two ? "id" : "signedPreKeyId", std::to_string(id.signed_prekey_id)));
  bundle.append(text(two ? "spks" : "signedPreKeySignature", id.signed_prekey_signature));
  bundle.append(text(two ? "ik" : "identityKey", id.identity_public));
  xmpp::Element prekeys("prekeys", uri);
  for (const auto& prekey : id.prekeys) {
    prekeys.append(text(two ? "pk" : "preKeyPublic", prekey.public_key)
                       .set_attr(two ? "id" : "preKeyId", std::to_string(prekey.id)));
  }
  bundle.append(std::move(prekeys));
  return bundle;
}

inline xmpp::Element device_list_element(OmemoNamespace ns,
                                         const std::vector<std::uint32_t>& devices) {
  const std::string uri = ns_uri(ns);
  // With no devices this is still a valid, empty list element.
  xmpp::Element list(ns == OmemoNamespace::Omemo2 ? "devices" : "list", uri);
  for (std::uint32_t device : devices) {
    list.append(xmpp::Element("device", uri).set_attr("id", std::to_string(device)));
  }
  return list;
}

// Base fixture, with the protocol version as its parameter: ns() feeds the stores, identities,
// node names and elements, so a test body works for either version. Managers made by it share one
// transport and one database.
class ManagerTest : public tessarin_data::db::test_support::DatabaseTest,
                    public ::testing::WithParamInterface<OmemoNamespace> {
 protected:
  OmemoNamespace ns() const { return GetParam(); }
  bool omemo2() const { return ns() == OmemoNamespace::Omemo2; }
  OmemoManager manager() { return OmemoManager(kMe, pool(), transport_); }
  // Passing another account gives that account's side of the conversation, since the rows are kept
  // apart by account and namespace.
  SignalStore store(const std::string& account = kMe) {
    return SignalStore(pool(), account, ns_uri(ns()));
  }

  session::GeneratedIdentity generate(std::uint32_t prekeys = 5) {
    auto protocol = session::SignalProtocol::create();
    // Helpers that return a value throw on failure, because the fatal ASSERT macros work only in
    // functions returning void.
    if (!protocol) throw std::runtime_error(protocol.error().to_string());
    auto identity = protocol->generate_identity(omemo2(), prekeys);
    if (!identity) throw std::runtime_error(identity.error().to_string());
    return std::move(*identity);
  }

  // An identity of `account` kept in its own rows, so that it can decrypt.
  session::GeneratedIdentity persisted(const std::string& account) {
    auto identity = generate();
    auto s = store(account);
    auto done = block(session::persist_generated_identity(s, identity));
    if (!done) throw std::runtime_error(done.error().to_string());
    return identity;
  }

  std::uint32_t own_device() {
    // Created on the first call and cached, so later calls return the same id. Calling it is also
    // what gives our account its identity.
    if (!own_) own_ = persisted(kMe).device_id;
    return *own_;
  }

  // A peer device: its identity persisted under the peer's account, its bundle published (or
  // its bundle node left without its item), and its id added to the published device list.
  std::uint32_t add_peer_device(const std::string& jid, bool publish_bundle = true) {
    // Each device keeps its keys under an account of its own: one account holds one identity.
    const std::string keeper = jid + "#" + std::to_string(published_lists_[jid].size());
    // The keeper's number is the count of devices published so far, read before this one is added:
    // the first device of b@x is kept by "b@x#0", the second by "b@x#1".
    auto identity = persisted(keeper);
    keepers_[{jid, identity.device_id}] = keeper;
    if (publish_bundle) {
      publish_bundle_of(jid, identity);
    } else {
      // The bare lookup is enough: operator[] creates the node with no items.
      transport_.nodes[{jid, bundle_node(ns(), identity.device_id)}];  // there, but no item
    }
    published_lists_[jid].push_back(identity.device_id);
    // The whole list is sent again under the same item id, so it replaces the previous one. Our
    // own stored copy of the list is not touched.
    transport_.publish(jid, list_node(ns()), "current",
                       device_list_element(ns(), published_lists_[jid]));
    return identity.device_id;
  }
  void publish_bundle_of(const std::string& jid, const session::GeneratedIdentity& identity) {
    // OMEMO 2 bundles use the device id as item id, so several devices can share a node without
    // replacing each other's item. Legacy has a node per device and a fixed id.
    const std::string id = omemo2() ? std::to_string(identity.device_id) : "current";
    transport_.publish(jid, bundle_node(ns(), identity.device_id), id,
                       bundle_element(ns(), identity));
  }

  // The peer's decryption of its key in an element we built: the key material.
  base::Result<Bytes> peer_decrypt(const std::string& jid, std::uint32_t device,
                                   const xmpp::Element& encrypted) {
    // Only the first key found for the device is tried.
    auto keys = protocol::find_keys_for(encrypted, jid, device);
    if (keys.empty()) return base::fail("no key for " + jid + "/" + std::to_string(device));
    auto sid = protocol::sender_device_id(encrypted);
    // decrypt_with passes the decrypted secret to a step of the caller's. Nothing is to be done
    // with it here, so the step just succeeds and the key is taken from the result.
    std::move_only_function<base::Result<int>(const secret::SecretBytes&)> step =
        [](const secret::SecretBytes&) -> base::Result<int> { return 0; };
    auto keeper = keepers_.find({jid, device});
    // A jid without a keeper entry is taken as the account that holds the keys itself.
    auto s = store(keeper != keepers_.end() ? keeper->second : jid);
    auto decrypted = block(session::SignalProtocol::decrypt_with<int>(
        s, omemo2(), kMe, *sid, keys[0].data, keys[0].prekey, std::move(step)));
    if (!decrypted) return base::fail(decrypted.error().to_string());
    const auto view = decrypted->first.key.view();
    return Bytes(view.begin(), view.end());
  }

  // Moves the sending chain of our session with the contact's device `steps` messages on.
  void advance_chain(const std::string& contact, std::uint32_t device, int steps) {
    auto s = store();
    auto sync = block(session::SignalProtocol::load_sync_store(s));
    ASSERT_TRUE(sync) << sync.error().to_string();
    auto protocol = session::SignalProtocol::create();
    const Bytes plaintext(32, 1);
    for (int i = 0; i < steps; ++i) {
      // The ciphertexts are dropped and nothing is sent, so the peer sees a gap: after 3 steps,
      // the next real message is the fourth since the last one it could have received.
      ASSERT_TRUE(protocol->encrypt_inner(omemo2(), *sync, contact, device, plaintext));
    }
    // The steps so far changed only the store in memory; without this write a manager would load
    // the old chain position.
    ASSERT_TRUE(block(session::flush_sync_store(s, *sync)));
  }

  // A query without a result counts as 0.
  std::int64_t count(const std::string& sql) { return std::stoll(query_text(sql).value_or("0")); }
  std::string trust_of(const std::string& jid, std::uint32_t device) {
    return query_text("SELECT trust FROM omemo_identities WHERE account='" + std::string(kMe) +
                      "' AND contact_jid='" + jid + "' AND device_id=" + std::to_string(device) +
                      " AND namespace='" + ns_uri(ns()) + "'")
        .value_or("<none>");
  }
  void set_trust(const std::string& jid, std::uint32_t device, const std::string& trust) {
    // Unlike trust_of, this does not filter by namespace, so it changes the device's rows of both
    // versions.
    exec("UPDATE omemo_identities SET trust='" + trust + "' WHERE account='" + std::string(kMe) +
         "' AND contact_jid='" + jid + "' AND device_id=" + std::to_string(device));
  }

  ScriptedTransport transport_;
  std::optional<std::uint32_t> own_;
  // From a peer's jid and device id to the account that holds that device's private keys.
  std::map<std::pair<std::string, std::uint32_t>, std::string> keepers_;
  // The device ids published for each jid, in the order they were added; the length also numbers
  // the next keeper.
  std::map<std::string, std::vector<std::uint32_t>> published_lists_;
};

inline constexpr const char* kPeerB = "b@x";

// Hands the public parts straight to the engine in its own bundle type, with no XML or request in
// between.
inline OmemoBundle bundle_of(const session::GeneratedIdentity& identity) {
  OmemoBundle bundle;
  bundle.device_id = identity.device_id;
  bundle.identity_key = identity.identity_public;
  bundle.signed_prekey_id = identity.signed_prekey_id;
  bundle.signed_prekey_public = identity.signed_prekey_public;
  bundle.signed_prekey_signature = identity.signed_prekey_signature;
  for (const auto& prekey : identity.prekeys)
    bundle.prekeys.emplace_back(prekey.id, prekey.public_key);
  return bundle;
}

// Messages of B's devices (kPeerB) to us, made by the engine over the rows B's device keeps, and
// our decryption of them.
class ReceiveTest : public ManagerTest {
 protected:
  void SetUp() override {
    own_identity_ = persisted(kMe);
    // Setting the cached id keeps own_device() from generating a second identity, which would not
    // match the bundle that B builds its session from.
    own_ = own_identity_->device_id;
    // Our bundle, for the sessions our side builds back.
    publish_bundle_of(kMe, *own_identity_);
  }

  SignalStore keeper_store(std::uint32_t device) { return store(keepers_.at({kPeerB, device})); }

  // One message of B's device to our device, with a body (none: a key transport).
  xmpp::Element from_b(std::uint32_t device, std::optional<std::string> body,
                       std::string to = kMe) {
    const SignalStore theirs = keeper_store(device);
    // The first message to us builds the session and later ones reuse it, so successive calls
    // continue the same ratchet.
    auto has = block(theirs.has_session(kMe, own_device()));
    if (!has) throw std::runtime_error(has.error().to_string());
    if (!*has) {
      auto built = block(
          session::SignalProtocol::build_session(theirs, omemo2(), kMe, bundle_of(*own_identity_)));
      if (!built) throw std::runtime_error(built.error().to_string());
    }
    Bytes material;
    // This IV reaches the element only in a legacy key transport: a legacy body brings its own,
    // and OMEMO 2 elements carry none.
    Bytes iv(12, 7);
    std::optional<Bytes> payload;
    if (body && omemo2()) {
      std::vector<std::pair<std::string, std::string>> bodies{{"", *body}};
      // The OMEMO 2 body is sealed inside an envelope that names sender, recipient and time.
      // Passing another `to` yields a message whose envelope disagrees with context(); legacy
      // ignores that argument.
      const std::string text =
          protocol::build_sce_content(bodies, kPeerB, to, "2026-01-02T03:04:05Z", {}).to_string();
      auto sealed = protocol::encrypt_payload_two(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      material.assign(sealed->key_material.view().begin(), sealed->key_material.view().end());
      payload = sealed->ciphertext;
    } else if (body) {
      auto sealed = protocol::encrypt_body_legacy(
          std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
      material.assign(sealed->key_material.view().begin(), sealed->key_material.view().end());
      payload = sealed->payload;
      iv = sealed->iv;
    } else {
      // With no body the payload stays empty and fixed bytes stand where a content key would be,
      // which makes the element a key transport.
      material = Bytes(32, 3);
    }
    auto key =
        block(session::SignalProtocol::encrypt(theirs, kMe, own_device(), material, omemo2()));
    if (!key) throw std::runtime_error(key.error().to_string());
    protocol::EncryptedKey ours{key->message, own_device(), key->prekey};
    // The outer device id is the sender's, B's device; ours stands only in the key entry.
    if (omemo2()) return protocol::build_encrypted_two(device, {{kMe, {ours}}}, payload);
    return protocol::build_encrypted_legacy({iv, {ours}, payload, device});
  }

  // B reads a message of ours, so that its next messages are no key exchanges.
  void acknowledge(std::uint32_t device) {
    // OMEMO 2 needs a heartbeat to give B something to read. In legacy the test must already have
    // caused a message to this device, such as a key transport.
    if (omemo2()) {
      OmemoManager m = manager();
      ASSERT_TRUE(block(m.send_omemo2_heartbeat(kPeerB, device)));
    }
    ASSERT_FALSE(transport_.messages.empty());
    // Takes the latest message sent, so nothing may go to another device in between. Once B has
    // decrypted a reply, it stops attaching its key exchange.
    auto read = peer_decrypt(kPeerB, device, transport_.messages.back().second);
    ASSERT_TRUE(read) << read.error().to_string();
  }

  SceVerificationContext context(bool group = false) {
    SceVerificationContext out;
    // These values match what from_b puts into its envelopes by default, so an unchanged message
    // passes verification; a test alters one field to make it fail.
    out.sender = kPeerB;
    out.recipient = kMe;
    out.send_time = std::chrono::system_clock::from_time_t(1767323045);  // the envelopes' time
    out.is_group = group;
    return out;
  }

  base::Result<std::optional<DecryptedMessage>> decrypt(
      const xmpp::Element& element, LegacyRepairMode mode = LegacyRepairMode::Off,
      std::optional<SceVerificationContext> sce = std::nullopt) {
    // Each call gets a new manager, so whatever one decryption leaves for the next has to come
    // from the database.
    OmemoManager m = manager();
    if (!sce) sce = context();
    return block(m.decrypt(kPeerB, element, std::move(sce), mode));
  }
  // Folds error, empty result and body into one string, so that a failed comparison prints the
  // reason.
  std::string body_of(const xmpp::Element& element) {
    auto opened = decrypt(element);
    if (!opened) return "<error " + opened.error().to_string() + ">";
    if (!*opened) return "<none>";
    return (*opened)->body;
  }
  std::int64_t claims() { return count("SELECT COUNT(*) FROM omemo_decrypt_claims"); }
  std::string who(std::uint32_t device) {
    return std::string(kPeerB) + "/" + std::to_string(device);
  }

  std::optional<session::GeneratedIdentity> own_identity_;
};

// Whether a captured log line holds the text.
template <class Capture>
bool logged(const Capture& log, std::string_view text) {
  for (const auto& line : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores, and they must differ from each other.
inline std::string version_name(const ::testing::TestParamInfo<OmemoNamespace>& info) {
  return info.param == OmemoNamespace::Omemo2 ? "omemo2" : "legacy";
}

}  // namespace tessarin_crypto::omemo::manager::test_support
