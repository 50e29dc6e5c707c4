// Self-tests that set what the account published beside what its store holds, and play a
// stranger who starts a session from the published bundle. They only write log lines; the
// stranger lives in a throw-away database and the own store is decrypted into in memory only.

#include <map>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

// Serves twice: as the account of the stranger's own store and as the sender address handed to
// decrypt_probe.
constexpr std::string_view kDiagSender = "diagsender@local";
// The name under which the stranger knows our account. build_session and encrypt have to get the
// same one, or encrypt would look for a session with somebody else.
constexpr std::string_view kDiagPeer = "diagself";
constexpr std::string_view kDiagPlaintext = "omemo-diag";
// Caps the warnings about single prekeys, not the count: with five differing prekeys three are
// logged in detail and the summary still says mismatched=5.
constexpr std::size_t kDiagMismatchLines = 3;

// Ends in ": ", so callers append their text directly.
std::string diag_prefix(OmemoNamespace ns) {
  return "OMEMO diag[" + std::string(device::namespace_uri(ns)) + "]: ";
}

// Ids 7 and 9 give "[7, 9]", an empty list gives "[]".
std::string diag_numbers(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// The stored keys' public parts in the namespace's form, read on a worker.
struct DiagStoredKeys {
  // Stays empty when the store has no key pair; the comparison of identities is then skipped.
  std::optional<Bytes> identity;
  std::optional<Bytes> signed_prekey;  // of the published id, when stored
  // Keyed by prekey id, so that each published prekey can be looked up by its own id.
  std::map<std::uint32_t, Bytes> prekeys;
};

// Takes the secrets by value and moves them into the worker's closure, so the worker refers to
// nothing in the caller's frame. The first record that can't be read ends the whole reading with
// its error, so a result never holds a partial set of prekeys.
rt::Task<base::Result<DiagStoredKeys>> diag_stored_keys(
    bool omemo2, std::optional<secret::SecretBytes> pair,
    std::optional<secret::SecretBytes> signed_prekey,
    std::vector<std::pair<std::uint32_t, secret::SecretBytes>> prekeys) {
  auto read = [omemo2, pair = std::move(pair), signed_prekey = std::move(signed_prekey),
               prekeys = std::move(prekeys)]() -> base::Result<DiagStoredKeys> {
    auto protocol = session::SignalProtocol::create();
    if (!protocol) return std::move(protocol.error());
    DiagStoredKeys keys;
    // A missing pair or signed prekey is no error here: the field stays empty and the caller
    // decides what that means.
    if (pair) {
      auto identity = protocol->identity_public_encoded(omemo2, pair->view());
      if (!identity) return std::move(identity.error());
      keys.identity = std::move(*identity);
    }
    if (signed_prekey) {
      // The omemo2 flag selects the encoding. It has to match the namespace of the published
      // bundle, because the caller compares the two byte for byte.
      auto spk = protocol->signed_prekey_public_from_record(omemo2, signed_prekey->view());
      if (!spk) return std::move(spk.error());
      keys.signed_prekey = std::move(*spk);
    }
    for (const auto& [id, record] : prekeys) {
      auto key = protocol->prekey_public_from_record(omemo2, record.view());
      if (!key) return std::move(key.error());
      // emplace keeps the first entry should an id occur twice.
      keys.prekeys.emplace(id, std::move(*key));
    }
    return keys;
  };
  // An exception raised in the worker surfaces at the co_await; it becomes an error result, so
  // that a self-test ends in a log line.
  try {
    auto reading = rt::spawn_blocking(std::move(read));
    co_return co_await std::move(reading);
  } catch (const std::exception& e) {
    co_return base::fail(std::string("omemo diag task panicked: ") + e.what());
  }
}

// A stranger in a throw-away database builds a session from the published bundle and sends a
// prekey message that the own store, loaded into memory, must decrypt.
rt::Task<base::Result<void>> responder_roundtrip(const SignalStore& own_store, OmemoNamespace ns,
                                                 const OmemoBundle& published) {
  const bool omemo2 = ns == OmemoNamespace::Omemo2;
  const std::string prefix = diag_prefix(ns);
  auto opened = co_await tessarin_data::db::open_in_memory();
  if (!opened) co_return std::move(opened.error());
  // The stranger's store takes its namespace from the own store, so both sides speak the same
  // OMEMO version.
  const SignalStore sender(*opened, std::string(kDiagSender), std::string(own_store.ns()));
  base::log::debug(kManagerLogTarget, "{}rt step=generate_identity", prefix);
  auto generate = [omemo2]() -> base::Result<session::GeneratedIdentity> {
    auto protocol = session::SignalProtocol::create();
    if (!protocol) return std::move(protocol.error());
    return protocol->generate_identity(omemo2, 5);
  };
  // Placeholder that lets the variable outlive the try block; both the normal path and the handler
  // overwrite it.
  base::Result<session::GeneratedIdentity> identity = base::fail("not generated");
  try {
    auto generating = rt::spawn_blocking(std::move(generate));
    identity = co_await std::move(generating);
  } catch (const std::exception& e) {
    identity = base::fail(std::string("omemo diag task panicked: ") + e.what());
  }
  if (!identity) co_return std::move(identity.error());
  // build_session is given the store and not the identity, so the identity has to be saved before
  // the session is built.
  auto persisted = co_await session::persist_generated_identity(sender, *identity);
  if (!persisted) co_return std::move(persisted.error());
  base::log::debug(kManagerLogTarget, "{}rt step=build_session", prefix);
  const std::string peer(kDiagPeer);
  auto building = session::SignalProtocol::build_session(sender, omemo2, peer, published);
  auto built = co_await std::move(building);
  if (!built) co_return std::move(built.error());
  base::log::debug(kManagerLogTarget, "{}rt step=encrypt", prefix);
  const Bytes plaintext(kDiagPlaintext.begin(), kDiagPlaintext.end());
  // Peer name and device id must be those of the session just built from the bundle, otherwise
  // there is no session to encrypt with.
  auto encrypting =
      session::SignalProtocol::encrypt(sender, peer, published.device_id, plaintext, omemo2);
  auto encrypted = co_await std::move(encrypting);
  if (!encrypted) co_return std::move(encrypted.error());
  // Only a prekey message makes the receiver set up the session from its own stored keys. An
  // ordinary message would say nothing about whether the published keys fit the stored ones.
  if (!encrypted->prekey) {
    co_return base::fail("fresh sender session did not produce a prekey message");
  }
  base::log::debug(kManagerLogTarget, "{}rt step=decrypt_probe", prefix);
  // The sender address is the diagnostic name plus the device id generated above, the same pair
  // the stranger's identity carries.
  auto probing = session::SignalProtocol::decrypt_probe(own_store, omemo2, std::string(kDiagSender),
                                                        identity->device_id,
                                                        std::move(encrypted->message), true);
  auto probed = co_await std::move(probing);
  if (!probed) co_return base::Error(std::move(probed.error()));
  const auto key = probed->key.view();
  // A decryption without an error is not enough: the recovered bytes must equal the text that was
  // sent.
  if (!std::ranges::equal(key, plaintext)) {
    co_return base::fail("responder decrypt produced wrong plaintext");
  }
  co_return base::ok();
}

}  // namespace

// Asks the server for the own bundle node and logs what it holds next to the stored device list.
// Returns nothing: failures of the store or the query show up in the log at most. The phase is
// free text that tells several calls apart.
rt::Task<void> OmemoManager::diagnose_bundles_node(std::string phase) {
  const OmemoNamespace ns = OmemoNamespace::Omemo2;
  const SignalStore store = this->store(ns);
  auto own = co_await store.load_own_device_id();
  // Two layers are checked: the load may fail, or succeed without an id. Both give 0, and the
  // query is still sent, for the node name built from 0.
  const std::uint32_t own_id = own && *own ? **own : 0;
  const std::string node = device::bundle_node(ns, own_id);
  auto asking = transport_->iq(account_, wrap_items(node), IqKind::Get);
  auto answer = co_await std::move(asking);
  auto reading = store.load_device_list(account_);
  auto listed = co_await std::move(reading);
  // A device list that can't be loaded is logged like an empty one, as "[]".
  const std::vector<std::uint32_t> devicelist =
      listed ? std::move(*listed) : std::vector<std::uint32_t>{};
  const std::string head = diag_prefix(ns) + "bundles node " + phase + ": node=" + node;
  // Three outcomes are kept apart: the query failed, it succeeded without a payload, or there is a
  // payload whose item ids can be listed.
  if (!answer) {
    base::log::warn(kManagerLogTarget, "{} query failed: {}", head, answer.error().to_string());
  } else if (!*answer) {
    base::log::warn(kManagerLogTarget, "{} returned no payload", head);
  } else {
    const auto ids = pubsub_item_ids(**answer);
    base::log::info(kManagerLogTarget, "{} own_device={} items={} ids={} devicelist={}", head,
                    own_id, ids.size(), debug_list(ids), diag_numbers(devicelist));
  }
}

// Turns an error of the inner function into one warning. A failed round trip doesn't come this
// way, since the inner function logs it itself and returns success.
rt::Task<void> OmemoManager::diagnose_responder(OmemoNamespace ns) {
  auto running = diagnose_responder_inner(ns);
  auto ran = co_await std::move(running);
  if (!ran) {
    base::log::warn(kManagerLogTarget, "{}error: {}", diag_prefix(ns), ran.error().to_string());
  }
}

// Fetches the published bundle, compares it with the stored keys part by part and ends with the
// round trip. Differences are logged and don't stop the run; an error is returned when the
// material for the comparison can't be had.
rt::Task<base::Result<void>> OmemoManager::diagnose_responder_inner(OmemoNamespace ns) {
  const bool omemo2 = ns == OmemoNamespace::Omemo2;
  const std::string prefix = diag_prefix(ns);
  const SignalStore store = this->store(ns);
  // The engine is created just to see whether it can be, and dropped at once. If it can't, the run
  // ends before the store or the server is asked.
  if (auto engine = session::SignalProtocol::create(); !engine) co_return std::move(engine.error());
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());
  if (!*own) co_return base::fail("no own device id");
  const std::uint32_t own_id = **own;
  // Asks for the bundle by account and device, as for a contact, so the comparison has the
  // published side from outside the store.
  auto fetching = fetch_bundle(account_, own_id, ns);
  auto published = co_await std::move(fetching);
  if (!published) co_return std::move(published.error());
  base::log::info(kManagerLogTarget, "{}own published bundle device={} spk_id={} n_prekeys={}",
                  prefix, own_id, published->signed_prekey_id, published->prekeys.size());

  auto pair = co_await store.load_own_identity_key_pair();
  if (!pair) co_return std::move(pair.error());
  auto signed_prekeys = co_await store.load_all_signed_prekeys();
  if (!signed_prekeys) co_return std::move(signed_prekeys.error());
  auto prekeys = co_await store.load_all_prekeys();
  if (!prekeys) co_return std::move(prekeys.error());
  std::optional<secret::SecretBytes> published_spk;
  // The store may hold several signed prekeys; the one with the published id is taken. The record
  // can be moved out because the loaded list isn't used again.
  for (auto& [id, record] : *signed_prekeys) {
    if (id == published->signed_prekey_id) published_spk = std::move(record);
  }
  // Decides below whether the signed prekeys are compared. When it is true, stored->signed_prekey
  // is set, because diag_stored_keys either fills the field or returns an error; the later
  // dereference relies on that.
  const bool spk_stored = published_spk.has_value();
  auto reading =
      diag_stored_keys(omemo2, std::move(*pair), std::move(published_spk), std::move(*prekeys));
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::move(stored.error());

  if (stored->identity) {
    const bool match = *stored->identity == published->identity_key;
    base::log::debug(kManagerLogTarget, "{}identity match={}", prefix, match);
    if (!match) {
      base::log::warn(kManagerLogTarget, "{}identity DIFFERS stored={} published={}", prefix,
                      hex(*stored->identity), hex(published->identity_key));
    }
  }
  if (!spk_stored) {
    base::log::warn(kManagerLogTarget, "{}no stored signed-prekey id={}", prefix,
                    published->signed_prekey_id);
  } else {
    const bool match = *stored->signed_prekey == published->signed_prekey_public;
    base::log::debug(kManagerLogTarget, "{}signed-prekey id={} match={}", prefix,
                     published->signed_prekey_id, match);
    if (!match) {
      base::log::warn(kManagerLogTarget, "{}signed-prekey DIFFERS stored={} published={}", prefix,
                      hex(*stored->signed_prekey), hex(published->signed_prekey_public));
    }
  }
  // Walks the published prekeys, so stored ones that aren't published don't count. With ids 1 to 5
  // published, 5 not stored and the others different, the result is mismatched=4,
  // missing_locally=1 and three warnings.
  std::size_t mismatched = 0;
  std::size_t missing = 0;
  for (const auto& [id, key] : published->prekeys) {
    auto found = stored->prekeys.find(id);
    if (found == stored->prekeys.end()) {
      ++missing;
      continue;
    }
    if (found->second == key) continue;
    // The increment sits inside the condition, so differences beyond the limit are still counted.
    if (++mismatched <= kDiagMismatchLines) {
      base::log::warn(kManagerLogTarget, "{}prekey id={} DIFFERS stored={} published={}", prefix,
                      id, hex(found->second), hex(key));
    }
  }
  base::log::debug(kManagerLogTarget, "{}prekeys published={} mismatched={} missing_locally={}",
                   prefix, published->prekeys.size(), mismatched, missing);

  // Runs whatever the comparisons found, since it tests the keys in use and not their bytes. Its
  // failure is a finding and not an error of this function, hence the ok at the end.
  auto trying = responder_roundtrip(store, ns, *published);
  auto tried = co_await std::move(trying);
  if (tried) {
    base::log::debug(kManagerLogTarget, "{}responder round-trip vs PUBLISHED bundle: SUCCESS",
                     prefix);
  } else {
    base::log::warn(kManagerLogTarget, "{}responder round-trip vs PUBLISHED bundle: FAIL: {}",
                    prefix, tried.error().to_string());
  }
  co_return base::ok();
}

}  // namespace tessarin_crypto::omemo::manager
