// OMEMO 2 encryption: the protected content in a content envelope, encrypted once, and its key
// material encrypted for every eligible device with a session prepared for it. Devices that
// cannot be served are reported back; the send goes on for the others.

#include <algorithm>
#include <chrono>
#include <map>

#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "xmpp/xep/0082_datetime.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

using Bodies = std::vector<std::pair<std::string, std::string>>;

// Now in UTC as "2026-01-02T03:04:05.123+00:00" (no fraction when it is zero).
std::string two_envelope_stamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Floor keeps the remainder between 0 and 999999999 ns even for a clock before the epoch, so the
  // cast to an unsigned 32-bit value fits. 1.25 s gives seconds 1 and nanos 250000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return xmpp::xep::datetime::format_utc_fraction(seconds.count(),
                                                  static_cast<std::uint32_t>(nanos.count()),
                                                  xmpp::xep::datetime::UtcDesignator::Offset)
      .value_or("");
}

// The envelope built and encrypted once, on the blocking pool.
rt::Task<base::Result<protocol::Omemo2Payload>> seal_two_content(
    std::vector<xmpp::Element> payloads, Bodies bodies, std::string from, std::string to) {
  // The closure owns its inputs, because it runs on a pool thread and must not reach into this
  // coroutine's frame.
  auto seal = [payloads = std::move(payloads), bodies = std::move(bodies), from = std::move(from),
               to = std::move(to)]() -> base::Result<protocol::Omemo2Payload> {
    const xmpp::Element envelope =
        protocol::build_sce_content(bodies, from, to, two_envelope_stamp(), payloads);
    // A named string, since the span passed on only points into it and needs it alive until
    // encrypt_payload_two returns.
    const std::string text = envelope.to_string();
    return protocol::encrypt_payload_two(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // The order of the handlers matters: boost's system_error is itself a std::exception, so the
  // second handler would otherwise turn a cancellation into an ordinary error result.
  try {
    co_return co_await rt::spawn_blocking(std::move(seal));
  } catch (const boost::system::system_error&) {
    throw;  // a cancellation of the caller unwinds as usual
  } catch (const std::exception& e) {
    co_return base::fail(std::string("omemo2 payload-encrypt task panicked: ") + e.what());
  }
}

// One device's session preparation under its own time limit, on copies of the manager and
// the store so that it does not depend on the caller's frame.
rt::Task<base::Result<void>> prepare_two_bounded(OmemoManager manager, SignalStore store,
                                                 std::string jid, std::uint32_t device) {
  auto prepare = manager.prepare_session_for_send(store, jid, device, OmemoNamespace::Omemo2);
  // Two layers come back: the outer one is missing when the 20 seconds ran out, the inner one is
  // the preparation's own success or error and is passed on as it is.
  auto bounded = co_await rt::timeout(std::move(prepare), std::chrono::seconds(20));
  if (!bounded) co_return base::fail("session build timed out for " + device_text(jid, device));
  co_return std::move(*bounded);
}

}  // namespace

// Ends in one of three ways: an error, an output, or an empty optional, which occurs only with
// allow_without_recipients and means that no target was left. With verified_only, devices of any
// other trust are dropped before sessions are prepared.
rt::Task<base::Result<std::optional<EncryptedOutput>>>
OmemoManager::encrypt_two_with_payloads_inner(std::vector<xmpp::Element> payloads,
                                              std::vector<std::string> recipients, std::string to,
                                              Bodies bodies, bool allow_without_recipients,
                                              bool verified_only) {
  const SignalStore store = this->store(OmemoNamespace::Omemo2);
  auto own = co_await store.load_own_device_id();
  // Two checks: the load itself can fail, and it can succeed without an id when the account has no
  // OMEMO identity.
  if (!own) co_return std::move(own.error());
  if (!*own) co_return base::fail("no own OMEMO identity");
  const std::uint32_t own_device = **own;

  // The content is encrypted before the targets are known, also when gathering fails then.
  auto sealed =
      co_await seal_two_content(std::move(payloads), std::move(bodies), account_, std::move(to));
  if (!sealed) co_return std::move(sealed.error());

  auto gathered =
      co_await gather_targets(std::move(recipients), own_device, OmemoNamespace::Omemo2);
  if (!gathered) co_return std::move(gathered.error());
  std::vector<std::pair<std::string, std::uint32_t>> targets = std::move(gathered->targets);
  if (verified_only) {
    std::vector<std::pair<std::string, std::uint32_t>> verified;
    // A failed trust lookup ends the whole call instead of skipping the device. Devices that are
    // merely not verified are left out without an entry in the omitted list.
    for (auto& target : targets) {
      auto trust = co_await store.identity_trust(target.first, target.second);
      if (!trust) co_return std::move(trust.error());
      if (*trust == OmemoDeviceTrust::Verified) verified.push_back(std::move(target));
    }
    targets = std::move(verified);
  }
  if (allow_without_recipients) {
    if (targets.empty()) co_return std::optional<EncryptedOutput>();
  } else if (auto required = gathered->require_recipient_devices(true); !required) {
    co_return std::move(required.error());
  }
  // Starts with the devices that gathering already left out; session and encryption failures below
  // are added to it, so the caller gets one list.
  std::vector<OmittedDevice> omitted = std::move(gathered->omitted);

  std::vector<rt::Task<base::Result<void>>> preparations;
  preparations.reserve(targets.size());
  for (const auto& [jid, device] : targets) {
    preparations.push_back(prepare_two_bounded(*this, store, jid, device));
  }
  // Results come back in list order, so prepared[i] belongs to targets[i]. Running side by side
  // keeps slow devices from adding up: the waits overlap, each with its own limit of 20 seconds.
  auto prepared = co_await run_all_in_order(std::move(preparations));
  std::vector<std::pair<std::string, std::uint32_t>> ready;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& [jid, device] = targets[i];
    if (prepared[i]) {
      ready.push_back(targets[i]);
      continue;
    }
    base::log::warn(kManagerLogTarget, "OMEMO:2 session build {} failed: {}",
                    device_text(jid, device), prepared[i].error().to_string());
    note_omitted(omitted, jid, device, omission_for(prepared[i].error()));
  }

  // Key groups by owner JID, in the byte order of the JIDs.
  std::map<std::string, std::vector<protocol::EncryptedKey>> groups;
  std::size_t recipient_keys = 0;
  // Working copy of the key material. Each encryption consumes a copy of its own, so this one
  // stays intact until the loop ends and is wiped there.
  Bytes material(sealed->key_material.view().begin(), sealed->key_material.view().end());
  for (const auto& [jid, device] : ready) {
    Bytes plaintext = material;
    auto key =
        co_await session::SignalProtocol::encrypt(store, jid, device, std::move(plaintext), true);
    if (!key) {
      base::log::warn(kManagerLogTarget, "OMEMO:2 encrypt to {} failed: {}",
                      device_text(jid, device), key.error().message());
      note_omitted(omitted, jid, device,
                   OmissionReason{OmissionReason::Encryption{key.error().message()}});
      continue;
    }
    // Keys for the account's own devices go into the message but do not count as reaching a
    // recipient.
    if (jid != account_) ++recipient_keys;
    groups[jid].push_back(protocol::EncryptedKey{std::move(key->message), device, key->prekey});
  }
  secret::wipe(material.data(), material.size());

  // With two own devices served and the peer's only device failed, groups has one entry and
  // recipient_keys is 0: an ordinary send fails, while allow_without_recipients accepts it.
  const bool usable = allow_without_recipients ? !groups.empty() : recipient_keys > 0;
  if (!usable) {
    if (!omitted.empty()) {
      co_return base::fail("OMEMO 2 recipient key preparation failed: " +
                           describe_omitted(omitted));
    }
    co_return base::fail("OMEMO 2 has no usable recipient session");
  }
  std::vector<protocol::KeyGroup> key_groups;
  for (auto& [jid, keys] : groups) key_groups.push_back({jid, std::move(keys)});
  EncryptedOutput output{protocol::build_encrypted_two(own_device, key_groups, sealed->ciphertext),
                         std::move(omitted)};
  co_return std::optional<EncryptedOutput>(std::move(output));
}

rt::Task<base::Result<EncryptedOutput>> OmemoManager::encrypt_two_with_payloads(
    std::vector<xmpp::Element> payloads, std::vector<std::string> recipients, std::string to,
    Bodies bodies) {
  auto inner = co_await encrypt_two_with_payloads_inner(
      std::move(payloads), std::move(recipients), std::move(to), std::move(bodies), false, false);
  if (!inner) co_return std::move(inner.error());
  // With allow_without_recipients false the inner call does not give an empty optional; the check
  // keeps the dereference below valid should that change.
  if (!*inner) co_return base::fail("OMEMO 2 has no usable recipient session");
  co_return std::move(**inner);
}

rt::Task<base::Result<EncryptedOutput>> OmemoManager::encrypt_two(
    std::vector<std::string> recipients, std::string to, std::string body) {
  Bodies bodies{{std::string(), std::move(body)}};
  std::vector<xmpp::Element> payloads;
  co_return co_await encrypt_two_with_payloads(std::move(payloads), std::move(recipients),
                                               std::move(to), std::move(bodies));
}

rt::Task<base::Result<EncryptedOutput>> OmemoManager::encrypt(OmemoNamespace ns,
                                                              std::vector<std::string> recipients,
                                                              std::string to, std::string body) {
  if (ns == OmemoNamespace::Omemo2) {
    co_return co_await encrypt_two(std::move(recipients), std::move(to), std::move(body));
  }
  // The legacy path takes no envelope addressee, so the value of to has no effect there.
  co_return co_await encrypt_legacy(std::move(recipients), std::move(body));
}

// Encrypts for verified devices only, and own devices alone are enough. An empty optional means
// that no verified device was found, so there is nothing to send.
rt::Task<base::Result<std::optional<xmpp::Element>>> OmemoManager::encrypt_trust_payload(
    std::vector<std::string> recipients, xmpp::Element payload) {
  // Read before recipients is moved into the call below. One recipient becomes the envelope's
  // addressee; with none or several, the own account does.
  std::string to = recipients.size() == 1 ? recipients.front() : account_;
  std::vector<xmpp::Element> payloads;
  payloads.push_back(std::move(payload));
  Bodies bodies;
  auto inner = co_await encrypt_two_with_payloads_inner(
      std::move(payloads), std::move(recipients), std::move(to), std::move(bodies), true, true);
  if (!inner) co_return std::move(inner.error());
  if (!*inner) co_return std::optional<xmpp::Element>();
  // Only the element goes back; the list of omitted devices is dropped, so a caller cannot tell
  // from the result which devices were missed.
  co_return std::optional<xmpp::Element>(std::move((*inner)->element));
}

}  // namespace tessarin_crypto::omemo::manager
