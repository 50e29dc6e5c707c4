// Legacy OMEMO encryption: key material (a body's key and tag, a media key) encrypted in one
// batch for every eligible device, after the sessions that are missing were prepared. Devices
// whose session stopped answering are retired; devices that fail are reported back.

#include <chrono>

#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

using LegacyTarget = std::pair<std::string, std::uint32_t>;

// A prekey message unanswered this often: the device is gone.
constexpr std::uint32_t kUnansweredLimit = 2000;

// Puts the failures into one line: "b@x/1: a" and "b@x/2: b" become "b@x/1: a; b@x/2: b".
std::string legacy_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

// Manager, store and address are taken by value, because the tasks are first collected in a vector
// and run later; each keeps its own copies until it ends. Two layers of result come back: the
// outer one fails at the time limit, the inner one is the outcome of the preparation itself.
rt::Task<base::Result<void>> prepare_legacy_bounded(OmemoManager manager, SignalStore store,
                                                    std::string jid, std::uint32_t device,
                                                    rt::Duration limit) {
  auto prepare = manager.prepare_current_session(store, jid, device, OmemoNamespace::Legacy);
  auto bounded = co_await rt::timeout(std::move(prepare), limit);
  if (!bounded) co_return base::fail("session build timed out for " + device_text(jid, device));
  co_return std::move(*bounded);
}

// The state of one legacy send.
class LegacyEncryptFlow {
 public:
  // Keeps a reference to the manager, which therefore has to outlive the flow;
  // wrap_legacy_material holds the flow in its own frame for one call.
  LegacyEncryptFlow(Bytes material, OmemoManager& manager, std::vector<std::string> recipients,
                    std::uint32_t own_device_id)
      : material_(std::move(material)),
        manager_(manager),
        recipients_(std::move(recipients)),
        own_device_id_(own_device_id),
        store_(manager.store(OmemoNamespace::Legacy)) {}
  // Overwrites the key material on every way out, be it success, error or exception.
  ~LegacyEncryptFlow() { secret::wipe(material_.data(), material_.size()); }

  // Complete once execute has ended; the caller then moves the list out.
  std::vector<OmittedDevice>& omitted() { return omitted_; }

  // Gathers the devices, splits them by whether a session exists, prepares them all and encrypts.
  // The order matters: the split needs the targets, the time limit needs the split, and the
  // encryption needs the prepared sessions.
  rt::Task<base::Result<std::vector<protocol::EncryptedKey>>> execute() {
    auto gathered =
        co_await manager_.gather_targets(recipients_, own_device_id_, OmemoNamespace::Legacy);
    if (!gathered) co_return std::move(gathered.error());
    // An error here ends the send before any session is loaded or built.
    if (auto required = gathered->require_recipient_devices(false); !required) {
      co_return std::move(required.error());
    }
    // This assignment replaces the list, so it has to come before the steps that add to it through
    // note_failure.
    omitted_ = std::move(gathered->omitted);

    std::vector<LegacyTarget> ready;
    std::vector<LegacyTarget> missing;
    auto split = co_await split_by_session(gathered->targets, ready, missing);
    if (!split) co_return std::move(split.error());

    // Once one recipient device has a session, the message can probably go out, so the devices get
    // 5 seconds each; otherwise 20. Sessions with own devices don't count, as they bring the
    // message to no recipient.
    bool recipient_ready = false;
    for (const auto& target : ready) recipient_ready = recipient_ready || !is_own(target.first);
    const rt::Duration limit = recipient_ready ? std::chrono::seconds(5) : std::chrono::seconds(20);
    // Devices with a session come first, and this order carries through to the keys in the
    // message. If b1 lacks a session and b2 has one, the order is b2, b1.
    std::vector<LegacyTarget> preparation = std::move(ready);
    preparation.insert(preparation.end(), std::make_move_iterator(missing.begin()),
                       std::make_move_iterator(missing.end()));
    co_await prepare_sessions(preparation, limit);
    co_return co_await encrypt_keys(std::move(preparation));
  }

 private:
  // Separates our other devices from those of recipients; the account alone decides.
  bool is_own(std::string_view jid) const { return jid == manager_.account(); }

  // Logs the failure and passes it to the manager's note_omitted for own and foreign devices
  // alike. The text goes into the failures only for a foreign device, since those lists explain
  // why no recipient could be reached.
  void note_failure(const LegacyTarget& target, std::string_view what, const base::Error& error,
                    std::vector<std::string>& failures, OmissionReason reason) {
    const std::string who = device_text(target.first, target.second);
    base::log::warn(kManagerLogTarget, "OMEMO(legacy) {} {} failed: {}", what, who,
                    error.message());
    if (!is_own(target.first)) failures.push_back(who + ": " + error.message());
    manager_.note_omitted(omitted_, target.first, target.second, std::move(reason));
  }

  // Sorts the targets into those with and without a session, keeping their order. A retired device
  // lands in neither list and so gets no key. A failing store ends the whole send, unlike a
  // failing device later on.
  rt::Task<base::Result<void>> split_by_session(const std::vector<LegacyTarget>& targets,
                                                std::vector<LegacyTarget>& ready,
                                                std::vector<LegacyTarget>& missing) {
    for (const auto& target : targets) {
      auto record = co_await store_.load_session(target.first, target.second);
      if (!record) co_return std::move(record.error());
      if (!*record) {
        missing.push_back(target);
        continue;
      }
      // The record goes into the check and is wiped with it.
      auto state = co_await sending_chain_state(std::move(**record));
      if (!state) co_return std::move(state.error());
      // The pair holds the count and whether the session still sends prekey messages. Both must
      // apply: 1999 unanswered messages keep the device, 2000 retire it, and an answered session
      // stays at any count. Without a known state the device counts as ready.
      if (*state && (*state)->second && (*state)->first >= kUnansweredLimit) {
        // The retirement is written to the store before the device is dropped from this send, so
        // an error in writing isn't passed over.
        auto retired = co_await store_.set_device_active(target.first, target.second, false);
        if (!retired) co_return std::move(retired.error());
        base::log::warn(kManagerLogTarget,
                        "OMEMO legacy device inactive after {} unacknowledged messages: {}",
                        kUnansweredLimit, device_text(target.first, target.second));
        continue;
      }
      ready.push_back(target);
    }
    co_return base::ok();
  }

  // A device that fails is noted and the others go on. Result i belongs to preparation[i], which
  // holds because the results come back in the order of the operations.
  rt::Task<void> prepare_sessions(const std::vector<LegacyTarget>& preparation,
                                  rt::Duration limit) {
    std::vector<rt::Task<base::Result<void>>> operations;
    operations.reserve(preparation.size());
    for (const auto& [jid, device] : preparation) {
      operations.push_back(prepare_legacy_bounded(manager_, store_, jid, device, limit));
    }
    auto results = co_await run_all_in_order(std::move(operations));
    for (std::size_t i = 0; i < preparation.size(); ++i) {
      if (results[i]) continue;
      note_failure(preparation[i], "session build", results[i].error(), build_failures_,
                   OmissionReason{OmissionReason::Session{results[i].error().message()}});
    }
  }

  // Asks the store again which devices have a session now and encrypts for those in one batch. It
  // succeeds when at least one recipient device got a key.
  rt::Task<base::Result<std::vector<protocol::EncryptedKey>>> encrypt_keys(
      std::vector<LegacyTarget> preparation) {
    std::vector<LegacyTarget> remaining;
    for (auto& target : preparation) {
      auto has = co_await store_.has_session(target.first, target.second);
      if (!has) co_return std::move(has.error());
      if (*has) remaining.push_back(std::move(target));
    }
    std::vector<protocol::EncryptedKey> keys;
    std::size_t recipient_keys = 0;
    if (!remaining.empty()) {
      // The batch takes its arguments by value, so copies go in: material_ stays with the flow
      // until the destructor overwrites it, and remaining is needed to match results to devices.
      Bytes plaintext = material_;
      std::vector<LegacyTarget> batch_targets = remaining;
      auto batch = co_await session::SignalProtocol::encrypt_batch(store_, std::move(batch_targets),
                                                                   std::move(plaintext), false);
      if (!batch) co_return std::move(batch.error());
      // Results are matched to devices by position; the second bound keeps the loop inside a batch
      // that came back shorter.
      for (std::size_t i = 0; i < remaining.size() && i < batch->size(); ++i) {
        auto& result = (*batch)[i];
        if (!result) {
          note_failure(remaining[i], "encrypt to", result.error(), key_failures_,
                       OmissionReason{OmissionReason::Encryption{result.error().message()}});
          continue;
        }
        // Own devices get their key but don't count: with two keys for own devices and none for a
        // recipient, the send fails.
        if (!is_own(remaining[i].first)) ++recipient_keys;
        keys.push_back({std::move(result->message), remaining[i].second, result->prekey});
      }
    }
    if (recipient_keys > 0) co_return keys;
    // Failed session builds are named before failed encryptions, and just one kind appears in the
    // error. The last, general error remains when neither list has an entry, for example when all
    // recipient devices were just retired.
    if (!build_failures_.empty()) {
      co_return base::fail("OMEMO legacy recipient session build failed: " +
                           legacy_join(build_failures_));
    }
    if (!key_failures_.empty()) {
      co_return base::fail("OMEMO legacy recipient key encryption failed: " +
                           legacy_join(key_failures_));
    }
    co_return base::fail("OMEMO legacy has no usable recipient session");
  }

  Bytes material_;
  OmemoManager& manager_;
  std::vector<std::string> recipients_;
  std::uint32_t own_device_id_;
  SignalStore store_;
  std::vector<OmittedDevice> omitted_;
  // This list and key_failures_ hold texts about recipient devices only; failures of own devices
  // are left out by note_failure.
  std::vector<std::string> build_failures_;
  std::vector<std::string> key_failures_;
};

}  // namespace

// Encrypts the given material for the devices and builds the element around it. The payload may be
// absent, for a message that carries nothing but the key. If the flow fails, its error is returned
// and the list of omitted devices is dropped with it.
rt::Task<base::Result<EncryptedOutput>> OmemoManager::wrap_legacy_material(
    std::vector<std::string> recipients, std::uint32_t own_device_id, Bytes material, Bytes iv,
    std::optional<Bytes> payload) {
  LegacyEncryptFlow flow(std::move(material), *this, std::move(recipients), own_device_id);
  auto keys = co_await flow.execute();
  if (!keys) co_return std::move(keys.error());
  protocol::EncryptedMessage message{std::move(iv), std::move(*keys), std::move(payload),
                                     own_device_id};
  co_return EncryptedOutput{protocol::build_encrypted_legacy(message), std::move(flow.omitted())};
}

// Seals the body under fresh key material on a worker and lets wrap_legacy_material distribute
// that material. The own identity is checked first, so without one nothing is sealed and no device
// is looked up.
rt::Task<base::Result<EncryptedOutput>> OmemoManager::encrypt_legacy(
    std::vector<std::string> recipients, std::string body) {
  const SignalStore store = this->store(OmemoNamespace::Legacy);
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());
  if (!*own) co_return base::fail("no own OMEMO identity");
  auto seal = [body = std::move(body)]() {
    return protocol::encrypt_body_legacy(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  };
  base::Result<protocol::LegacyBody> sealed = base::fail("");
  try {
    sealed = co_await rt::spawn_blocking(std::move(seal));
  } catch (const boost::system::system_error&) {
    // system_error derives from std::exception, so this handler has to stand before the general
    // one, which would turn it into an error result.
    throw;  // a cancellation of the caller unwinds as usual
  } catch (const std::exception& e) {
    co_return base::fail(std::string("omemo legacy payload-encrypt task panicked: ") + e.what());
  }
  if (!sealed) co_return std::move(sealed.error());
  // The wrapping step takes plain bytes, hence the copy out of the secret view. It is handed on by
  // move to the flow, whose destructor overwrites it.
  Bytes material(sealed->key_material.view().begin(), sealed->key_material.view().end());
  std::optional<Bytes> payload(std::move(sealed->payload));
  co_return co_await wrap_legacy_material(std::move(recipients), **own, std::move(material),
                                          std::move(sealed->iv), std::move(payload));
}

}  // namespace tessarin_crypto::omemo::manager
