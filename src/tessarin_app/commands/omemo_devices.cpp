/*
 * Answers which encryption devices a chat involves, how far each is trusted, and which trust
 * updates still wait on an unverified sender. A request resolves the chat to its targets (the
 * contact, the account itself, or a group's members), reads each target's devices in both OMEMO
 * namespaces, sorts the rows and, outside groups, attaches the pending claims. Errors travel up as
 * results until the outermost coroutine turns them into a payload with a message. Two further
 * functions collect the verified identity keys and the contacts they belong to.
 */
#include "tessarin_app/commands/omemo_devices.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/handlers_chat.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/muc.hpp"

namespace tessarin_app::commands::handlers_chat {
namespace {

namespace models = tessarin_core::models;
using tessarin_core::enums::OmemoDeviceTrust;
using tessarin_core::enums::OmemoTrustSource;
using tessarin_crypto::omemo::device::namespace_uri;
using tessarin_crypto::omemo::device::OmemoNamespace;
using tessarin_crypto::omemo::store::OmemoReviewDevice;
using tessarin_crypto::omemo::store::SignalStore;
using tessarin_proto::trust_message::KeyOwnerClaim;

constexpr std::string_view kOwnLabelKey = "omemo_device_label";
constexpr std::string_view kDefaultOwnLabel = "Tessarin";

// A store is bound to one account and one namespace, so code that covers both namespaces builds a
// store for each.
SignalStore device_store(const tessarin_data::db::Pool& pool, const std::string& account,
                         OmemoNamespace ns) {
  return SignalStore(pool, account, std::string(namespace_uri(ns)));
}

// The device the user holds in one namespace, as the note-to-self chat shows it.
struct ThisDevice {
  std::uint32_t id = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::string> label;
};

// A failure is logged and becomes none, so the device is still listed, only without a fingerprint.
// The store is taken by value and so stays alive in the coroutine while it is suspended.
rt::Task<std::optional<std::string>> own_fingerprint_or_none(SignalStore store) {
  auto making = tessarin_crypto::omemo::session::own_fingerprint(store);
  auto fingerprint = co_await std::move(making);
  if (fingerprint) co_return std::move(*fingerprint);
  base::log::warn(kHandlersChatLogTarget, "OMEMO {} own fingerprint unavailable: {}", store.ns(),
                  fingerprint.error().to_string());
  co_return std::nullopt;
}

// The stored label of this device, "Tessarin" before one is stored; none when it cannot be read.
rt::Task<std::optional<std::string>> own_device_label(tessarin_data::db::Pool pool) {
  auto reading = tessarin_data::db::app_state::get(std::move(pool), std::string(kOwnLabelKey));
  auto label = co_await std::move(reading);
  if (!label) co_return std::nullopt;
  // A missing entry and an empty one both give the default label; only a failed read, handled
  // above, gives none.
  if (!*label || (*label)->empty()) co_return std::string(kDefaultOwnLabel);
  co_return std::move(**label);
}

// None means that no own device id is stored in this namespace, while an error means the id could
// not be read. The store is held by reference, so the caller must keep it alive until the task has
// finished.
rt::Task<base::Result<std::optional<ThisDevice>>> this_device(const SignalStore& store) {
  auto loading = store.load_own_device_id();
  auto id = co_await std::move(loading);
  if (!id) co_return std::move(id.error());
  if (!*id) co_return std::nullopt;
  ThisDevice device{.id = **id};
  auto fingerprinting = own_fingerprint_or_none(store);
  device.fingerprint = co_await std::move(fingerprinting);
  // Only the OMEMO 2 device gets a label; in the legacy namespace it stays none and the row
  // reports the label as unavailable.
  if (store.omemo2()) {
    auto labelling = own_device_label(store.pool());
    device.label = co_await std::move(labelling);
  }
  co_return device;
}

// `label` takes precedence over `label_raw`, and `label_verified` tells the two apart. With no
// `label` and a `label_raw` of "Phone", the row shows "Phone" as available but not verified.
models::OmemoDeviceInfo listed_device(const xmpp::Jid& contact, OmemoNamespace ns,
                                      OmemoReviewDevice device) {
  std::string label = device.label.value_or(device.label_raw.value_or(std::string()));
  // Worked out before the label is moved into the row below.
  const bool label_available = !label.empty();
  return models::OmemoDeviceInfo{.contact_jid = contact,
                                 .namespace_ = std::string(namespace_uri(ns)),
                                 .device_id = std::to_string(device.device_id),
                                 .fingerprint = device.fingerprint.value_or(std::string()),
                                 .fingerprint_available = device.fingerprint.has_value(),
                                 .trust = device.trust,
                                 .trust_source = device.trust_source,
                                 .active = device.active,
                                 .first_seen = device.first_seen,
                                 .last_seen = device.last_seen,
                                 .label = std::move(label),
                                 .label_available = label_available,
                                 .label_verified = device.label.has_value()};
}

// The rows of one target in one namespace; in the note-to-self chat the device the user holds
// replaces its listed row or follows the listed ones.
rt::Task<base::Result<void>> add_target_devices(const tessarin_data::db::Pool& pool,
                                                const std::string& account, const xmpp::Jid& target,
                                                OmemoNamespace ns, bool note_to_self,
                                                std::vector<models::OmemoDeviceInfo>& rows) {
  const SignalStore store = device_store(pool, account, ns);
  auto listing = store.list_review_devices(target.str());
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::move(listed.error());
  std::optional<ThisDevice> own;
  if (note_to_self) {
    auto finding = this_device(store);
    auto found = co_await std::move(finding);
    if (!found) co_return std::move(found.error());
    own = std::move(*found);
  }
  const bool omemo2 = ns == OmemoNamespace::Omemo2;
  // Builds the row from the held device alone, so a listed row it replaces loses its stored trust
  // and its first and last seen times. Call it only when `own` has a value.
  auto own_row = [&] {
    return new_this_device(own->fingerprint, own->label, target, own->id, omemo2);
  };
  bool own_listed = false;
  // With 5 and 7 listed, an own id of 7 gives 5 and then the own row in place of 7; an own id of 9
  // gives 5, 7 and then the own row.
  for (auto& device : *listed) {
    if (own && device.device_id == own->id) {
      rows.push_back(own_row());
      own_listed = true;
    } else {
      rows.push_back(listed_device(target, ns, std::move(device)));
    }
  }
  if (own && !own_listed) rows.push_back(own_row());
  co_return base::ok();
}

// `pending` holds just the claim groups that the rows do not already account for.
struct DeviceOverview {
  std::vector<models::OmemoDeviceInfo> rows;
  std::vector<models::PendingTrustSync> pending;
};

// Reads the waiting trust claims of the chat, grouped by sending device, from the OMEMO 2 store
// only.
rt::Task<base::Result<std::vector<models::PendingTrustSync>>> pending_trust_sync(
    const tessarin_data::db::Pool& pool, const std::string& account, const std::string& chat) {
  const SignalStore store = device_store(pool, account, OmemoNamespace::Omemo2);
  auto reading = store.pending_claims_by_sender(chat);
  auto groups = co_await std::move(reading);
  if (!groups) co_return std::move(groups.error());
  std::vector<models::PendingTrustSync> pending;
  for (auto& group : *groups) {
    auto sender = models::parse_jid<xmpp::Jid>(group.sender_jid);
    // A sender whose text does not parse as a JID is skipped, so one bad entry does not fail the
    // whole list.
    if (!sender) continue;
    pending.push_back(
        models::PendingTrustSync{.sender_jid = std::move(*sender),
                                 .sender_device_id = std::to_string(group.sender_device_id),
                                 .count = static_cast<std::uint32_t>(group.count),
                                 .sender_verified = group.sender_verified,
                                 .sender_is_own = group.sender_jid == account});
  }
  co_return pending;
}

// Both device ids are decimal texts made with std::to_string, so comparing them as strings is
// exact.
bool same_device(const models::PendingTrustSync& group, const models::OmemoDeviceInfo& row) {
  return group.sender_jid.str() == row.contact_jid.str() && group.sender_device_id == row.device_id;
}

rt::Task<base::Result<DeviceOverview>> device_overview(std::string account, std::string chat) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  // The note-to-self chat is the one addressed to the account itself; it needs no group lookup and
  // is the only one that shows the device in use.
  const bool note_to_self = chat == account;
  bool is_group = false;
  if (!note_to_self) {
    auto asking = tessarin_data::db::chat::chat_is_group(*pool, account, chat);
    auto group = co_await std::move(asking);
    if (!group) co_return std::move(group.error());
    is_group = *group;
  }
  std::vector<std::string> target_texts{chat};
  if (is_group) {
    auto loading = tessarin_data::db::muc::load_members(*pool, account, chat);
    auto members = co_await std::move(loading);
    if (!members) co_return std::move(members.error());
    // The members replace the room's own address, which has no devices of its own to list here.
    target_texts = std::move(*members);
  }
  DeviceOverview overview;
  for (const auto& text : target_texts) {
    auto target = models::parse_jid<xmpp::Jid>(text);
    if (!target) continue;
    for (OmemoNamespace ns : {OmemoNamespace::Legacy, OmemoNamespace::Omemo2}) {
      // Each call appends to the same vector by reference, so it is awaited before the next one
      // starts. The first failure ends the whole overview.
      auto adding = add_target_devices(*pool, account, *target, ns, note_to_self, overview.rows);
      auto added = co_await std::move(adding);
      if (!added) co_return std::move(added.error());
    }
  }
  // `active` is compared with a and b swapped, which puts active devices first; the other keys
  // ascend. Device ids compare as text, so "10" comes before "9".
  std::ranges::stable_sort(overview.rows, [](const auto& a, const auto& b) {
    return std::forward_as_tuple(b.active, a.contact_jid.str(), a.namespace_, a.device_id) <
           std::forward_as_tuple(a.active, b.contact_jid.str(), b.namespace_, b.device_id);
  });
  // Groups carry no pending claims: their rows are returned as they stand.
  if (is_group) co_return overview;
  auto reading = pending_trust_sync(*pool, account, chat);
  auto pending = co_await std::move(reading);
  if (!pending) co_return std::move(pending.error());
  for (auto& row : overview.rows) {
    for (const auto& group : *pending) {
      // Adds up over matching groups: counts of 2 and 3 from one device raise its row by 5.
      if (same_device(group, row)) row.pending_updates += group.count;
    }
  }
  // Runs after the counting loop because it moves groups out of the list. A group is reported
  // separately only if its sender is unverified and has no row; one with a row is already
  // represented by that row's count.
  for (auto& group : *pending) {
    const bool shown = std::ranges::any_of(
        overview.rows, [&](const auto& row) { return same_device(group, row); });
    if (!group.sender_verified && !shown) overview.pending.push_back(std::move(group));
  }
  co_return overview;
}

}  // namespace

// The device in use is reported as manually verified and active whatever the store says about it.
// The optional fingerprint and label become empty strings when absent, with the flags telling
// absent from present.
models::OmemoDeviceInfo new_this_device(std::optional<std::string> fingerprint,
                                        std::optional<std::string> label, xmpp::Jid account,
                                        std::uint32_t device_id, bool omemo2) {
  // Both flags are taken before the optionals are moved from below.
  const bool fingerprint_available = fingerprint.has_value();
  const bool label_available = label.has_value();
  return models::OmemoDeviceInfo{.contact_jid = std::move(account),
                                 .namespace_ = std::string(namespace_uri(omemo2)),
                                 .device_id = std::to_string(device_id),
                                 .fingerprint = std::move(fingerprint).value_or(std::string()),
                                 .fingerprint_available = fingerprint_available,
                                 .trust = OmemoDeviceTrust::Verified,
                                 .trust_source = OmemoTrustSource::Manual,
                                 .active = true,
                                 .is_own_device = true,
                                 .label = std::move(label).value_or(std::string()),
                                 .label_available = label_available,
                                 .label_verified = true};
}

// Gathers the verified identity keys of one contact, or of all when `contact` is none, with OMEMO
// 2 claims ahead of legacy ones.
rt::Task<std::vector<KeyOwnerClaim>> verified_claims(tessarin_data::db::Pool pool,
                                                     std::string account,
                                                     std::optional<std::string> contact) {
  std::vector<KeyOwnerClaim> claims;
  for (OmemoNamespace ns : {OmemoNamespace::Omemo2, OmemoNamespace::Legacy}) {
    const SignalStore store = device_store(pool, account, ns);
    auto listing = store.list_verified_identities();
    auto identities = co_await std::move(listing);
    // An unreadable namespace is left out without an error, so the result can be partial and an
    // empty list does not prove that nothing is verified.
    if (!identities) continue;
    for (auto& identity : *identities) {
      if (contact && identity.contact_jid != *contact) continue;
      claims.push_back(KeyOwnerClaim{.subject = std::move(identity.contact_jid),
                                     .identity_key = std::move(identity.identity_key),
                                     .ns = ns});
    }
  }
  co_return claims;
}

rt::Task<std::vector<std::string>> authenticated_contacts(tessarin_data::db::Pool pool,
                                                          std::string account) {
  auto listing = verified_claims(std::move(pool), std::move(account), std::nullopt);
  auto claims = co_await std::move(listing);
  std::vector<std::string> contacts;
  for (auto& claim : claims) contacts.push_back(std::move(claim.subject));
  // A contact has one claim per verified key, and std::unique drops only adjacent repeats, hence
  // the sort first: b, a, b becomes a, b, b and then a, b.
  std::ranges::sort(contacts);
  contacts.erase(std::unique(contacts.begin(), contacts.end()), contacts.end());
  co_return contacts;
}

// The chat id is returned in both outcomes so the receiver can match the answer to its chat. On
// failure the device lists stay unset and `message` carries the error text.
rt::Task<models::OmemoDevicesPayload> omemo_devices(std::string account, models::ChatId chat_id) {
  auto loading = device_overview(std::move(account), chat_id.str());
  auto overview = co_await std::move(loading);
  if (!overview) {
    co_return models::OmemoDevicesPayload{.chat_id = std::move(chat_id),
                                          .message = overview.error().to_string()};
  }
  co_return models::OmemoDevicesPayload{.success = true,
                                        .chat_id = std::move(chat_id),
                                        .devices = std::move(overview->rows),
                                        .pending_trust_sync = std::move(overview->pending)};
}

}  // namespace tessarin_app::commands::handlers_chat

namespace tessarin_app::commands {

rt::Task<tessarin_core::models::OmemoDevicesPayload> Encryption::handle(
    messages::RequestOmemoDevices m, CommandContext&) {
  // The account is passed by value, so the task keeps the one active at the time of the request
  // even if the actor's account changes while the database is being read.
  return handlers_chat::omemo_devices(self().account, std::move(m.chat_id));
}

}  // namespace tessarin_app::commands
