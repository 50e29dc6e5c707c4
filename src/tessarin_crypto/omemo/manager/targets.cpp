// Which devices get a key: the recipients' devices from the store (fetched when the store knows
// none), the own account's other devices, each through the trust rules; and the texts that say
// why a device or a whole send was left out.

#include <chrono>
#include <set>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the body by the type of the
// alternative held. With no generic lambda among them, an alternative without a body fails to
// compile.
template <class... F>
struct ReasonOverload : F... {
  using F::operator()...;
};

// The separator depends on whether the output has text yet: "a" and "b" with "; " give "a; b", and
// no parts give an empty string.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Why the trust rules leave a device out, or none when it gets a key. A device without a
// stored identity counts as new: in Strict mode it waits for review once the contact has a
// policy row (it was discovered before).
std::optional<OmissionReason> trust_exclusion(std::optional<OmemoDeviceTrust> trust,
                                              OmemoTrustMode mode, bool has_policy, bool own) {
  const bool strict = mode == OmemoTrustMode::Strict;
  if (!trust) {
    if (!strict || !has_policy) return std::nullopt;
    // Both reasons keep the device out; an own device is worded as needing review, a contact's as
    // pending.
    if (own) return OmissionReason{OmissionReason::NeedsReview{}};
    return OmissionReason{OmissionReason::IdentityPending{}};
  }
  switch (*trust) {
    case OmemoDeviceTrust::AutomaticallyTrusted:
    case OmemoDeviceTrust::Verified:
      return std::nullopt;
    case OmemoDeviceTrust::NeedsReview:
      // A stored review mark holds a key back only in Strict mode, so the same row passes again
      // once the mode is no longer strict.
      if (!strict) return std::nullopt;
      return OmissionReason{OmissionReason::NeedsReview{}};
    case OmemoDeviceTrust::Rejected:
      return OmissionReason{OmissionReason::Rejected{}};
  }
  // Reached only by a value outside the enumerators above; such a device gets no key.
  return OmissionReason{OmissionReason::Rejected{}};
}

// One device-list fetch under its own time limit, on a copy of the manager so that it does not
// depend on the caller's frame.
rt::Task<base::Result<std::vector<std::uint32_t>>> fetch_list_bounded(OmemoManager manager,
                                                                      std::string contact,
                                                                      OmemoNamespace ns) {
  auto fetch = manager.fetch_device_list(contact, ns);
  // The limit runs for each recipient's fetch on its own. The outer result fails when the time
  // runs out; the inner one is the fetch's own result and is passed on, error or not.
  auto bounded = co_await rt::timeout(std::move(fetch), std::chrono::seconds(20));
  if (!bounded) co_return base::fail("IQ timed out");
  co_return std::move(*bounded);
}

}  // namespace

std::string UnusableBundle::to_string() const {
  return jid + "/" + std::to_string(device) + " has not published a usable OMEMO bundle";
}

// The error carries a text for people and a typed marker for omission_for, which still finds the
// marker after callers have wrapped the error in contexts.
base::Error unusable_bundle_error(std::string jid, std::uint32_t device) {
  UnusableBundle marker{std::move(jid), device};
  // The text must be built before the marker is moved into the error, or it would read a
  // moved-from jid.
  base::Error error(marker.to_string());
  error.mark(std::move(marker));
  return error;
}

std::string OmissionReason::to_string() const {
  return std::visit(
      ReasonOverload{[](const NeedsReview&) { return std::string("needs review in Strict mode"); },
                     [](const Rejected&) { return std::string("rejected trust"); },
                     [](const IdentityPending&) { return std::string("identity pending review"); },
                     [](const Bundle&) { return std::string("no usable bundle published"); },
                     [](const Session& s) { return "session: " + s.text; },
                     [](const Encryption& e) { return "encryption: " + e.text; }},
      value);
}

std::string describe_omitted(std::span<const OmittedDevice> omitted) {
  std::vector<std::string> entries;
  entries.reserve(omitted.size());
  for (const auto& device : omitted) {
    entries.push_back(device.jid + "/" + std::to_string(device.device) + ": " +
                      device.reason.to_string());
  }
  return join_texts(entries, "; ");
}

std::string NoEligibleRecipientDevices::to_string() const {
  return "no eligible recipient devices: " + describe_omitted(omitted);
}

// One recipient device is enough, even when other recipients failed; own devices among the targets
// do not count. With none, the first cause that applies is reported: failed fetches, then empty
// lists, then devices left out by trust, then a general text.
base::Result<void> GatheredTargets::require_recipient_devices(bool omemo2) const {
  const std::string word = omemo2 ? "2" : "legacy";
  if (recipient_device_count > 0) return base::ok();
  if (!fetch_failures.empty()) {
    return base::fail("OMEMO " + word +
                      " device-list fetch failed: " + join_texts(fetch_failures, "; "));
  }
  if (!recipients_without_devices.empty()) {
    return base::fail("OMEMO " + word + " recipient advertised no devices: " +
                      join_texts(recipients_without_devices, ", "));
  }
  if (!omitted.empty()) {
    // The marker takes a copy of the omissions, so a caller can find it by type and read each
    // device instead of parsing the text.
    NoEligibleRecipientDevices none{omitted};
    base::Error error(none.to_string());
    error.mark(std::move(none));
    return error;
  }
  return base::fail("OMEMO " + word + " has no recipient devices");
}

// An error without the bundle marker becomes a session reason with its current message, which is
// the outermost context if one was added.
OmissionReason omission_for(const base::Error& error) {
  if (error.has<UnusableBundle>()) return OmissionReason{OmissionReason::Bundle{}};
  return OmissionReason{OmissionReason::Session{error.message()}};
}

// Lets differently written addresses compare as equal: "B@X/phone" becomes "b@x". Input that does
// not parse, such as "a@@b" or an empty string, fails with the raw text in the message.
base::Result<std::string> normalized_bare_jid(std::string_view jid) {
  auto parsed = xmpp::Jid::parse(jid);
  if (!parsed) return base::fail("invalid JID in SCE verification context: " + std::string(jid));
  return parsed->to_bare().str();
}

void OmemoManager::note_omitted(std::vector<OmittedDevice>& omitted, std::string_view jid,
                                std::uint32_t device, OmissionReason reason) const {
  // Own devices are logged and kept out of the caller's list. The comparison is exact, so the jid
  // has to be spelled just like account_, without a resource.
  if (jid == account_) {
    base::log::warn(kManagerLogTarget, "OMEMO own device {} omitted from an outgoing message: {}",
                    device, reason.to_string());
    return;
  }
  omitted.push_back(OmittedDevice{std::string(jid), device, std::move(reason)});
}

// Works in three stages: device lists, the recipients' devices, the own devices. A list that
// cannot be had affects that recipient alone, while a failed read of trust or policy ends the
// whole gathering with an error.
rt::Task<base::Result<GatheredTargets>> OmemoManager::gather_targets(
    std::vector<std::string> recipients, std::uint32_t own_device_id, OmemoNamespace ns) {
  // Own devices are added at the end, where the sending device is skipped; left in here, they
  // would count as recipient devices. Duplicates stay in and are caught further down.
  std::erase_if(recipients, [&](const std::string& jid) { return jid.empty() || jid == account_; });
  const SignalStore store = this->store(ns);
  GatheredTargets gathered;

  // Stored lists first; an unreadable one counts as empty and is fetched.
  std::vector<std::optional<std::vector<std::uint32_t>>> lists;
  // Holds indexes into recipients. The loop adds exactly one entry to lists per recipient, so the
  // same index fits both.
  std::vector<std::size_t> to_fetch;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    auto stored = co_await store.load_device_list(recipients[i]);
    std::vector<std::uint32_t> devices = stored ? std::move(*stored) : std::vector<std::uint32_t>{};
    if (devices.empty()) to_fetch.push_back(i);
    lists.emplace_back(std::move(devices));
  }
  if (!to_fetch.empty()) {
    std::vector<rt::Task<base::Result<std::vector<std::uint32_t>>>> fetches;
    for (std::size_t i : to_fetch) fetches.push_back(fetch_list_bounded(*this, recipients[i], ns));
    auto fetched = co_await run_all_in_order(std::move(fetches));
    // k counts fetches and i recipients: if only the second of three recipients has a stored list,
    // to_fetch is {0, 2} and fetched[1] belongs to the third.
    for (std::size_t k = 0; k < to_fetch.size(); ++k) {
      const std::size_t i = to_fetch[k];
      if (fetched[k]) {
        lists[i] = std::move(*fetched[k]);
      } else {
        gathered.fetch_failures.push_back(recipients[i] + ": " + fetched[k].error().message());
        // No value means the list is unknown, and the recipient is skipped below; an empty list
        // means it is known to have no devices, which is reported separately.
        lists[i].reset();
      }
    }
  }

  // Gives a device one key even if its recipient was named twice. It guards the targets only, so
  // an excluded device is listed once per mention.
  std::set<std::pair<std::string, std::uint32_t>> taken;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (!lists[i]) continue;
    const std::string& jid = recipients[i];
    if (lists[i]->empty()) {
      gathered.recipients_without_devices.push_back(jid);
      continue;
    }
    // The mode can differ per contact: an override or a manual verification may change what
    // trust_mode_ says.
    auto mode = co_await store.effective_trust_mode(trust_mode_, jid);
    if (!mode) co_return std::move(mode.error());
    auto has_policy = co_await store.has_contact_policy_state(jid);
    if (!has_policy) co_return std::move(has_policy.error());
    for (std::uint32_t device : *lists[i]) {
      auto trust = co_await store.identity_trust(jid, device);
      if (!trust) co_return std::move(trust.error());
      if (auto reason = trust_exclusion(*trust, *mode, *has_policy, false)) {
        gathered.omitted.push_back(OmittedDevice{jid, device, std::move(*reason)});
        continue;
      }
      if (!taken.emplace(jid, device).second) continue;
      gathered.targets.emplace_back(jid, device);
      ++gathered.recipient_device_count;
    }
  }

  // The account's other devices, from the store only, under the account-wide mode.
  auto own_list = co_await store.load_device_list(account_);
  // An own list that cannot be read counts as empty and is not reported, so the message can still
  // go to the recipients.
  const std::vector<std::uint32_t> own_devices =
      own_list ? std::move(*own_list) : std::vector<std::uint32_t>{};
  auto own_policy = co_await store.has_contact_policy_state(account_);
  if (!own_policy) co_return std::move(own_policy.error());
  for (std::uint32_t device : own_devices) {
    if (device == own_device_id) continue;
    auto trust = co_await store.identity_trust(account_, device);
    if (!trust) co_return std::move(trust.error());
    if (auto reason = trust_exclusion(*trust, trust_mode_, *own_policy, true)) {
      gathered.omitted.push_back(OmittedDevice{account_, device, std::move(*reason)});
      continue;
    }
    // Not counted in recipient_device_count, so a message that would reach only own devices is
    // still refused by require_recipient_devices.
    gathered.targets.emplace_back(account_, device);
  }
  co_return gathered;
}

}  // namespace tessarin_crypto::omemo::manager
