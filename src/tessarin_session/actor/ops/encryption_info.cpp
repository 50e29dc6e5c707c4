// The encryption status of one chat (encryption_info_for_chat of encryption.hpp).

#include <algorithm>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/log.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/liveness.hpp"
#include "tessarin_proto/ops/muc.hpp"
#include "tessarin_session/actor/ops/avatars.hpp"
#include "tessarin_session/actor/ops/encryption.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::ops::encryption {
namespace {

namespace device = tessarin_crypto::omemo::device;
namespace policy = tessarin_proto::ops::encryption;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::OmemoDeviceTrust;
using tessarin_core::enums::OmemoTrustMode;
using tessarin_core::models::ChatId;
using tessarin_core::models::EncryptionInfo;
using tessarin_crypto::omemo::store::SignalStore;
using tessarin_data::db::Pool;

// A private room without a mode is taken for legacy OMEMO; a stored mode is left alone.
rt::Task<void> auto_classify_encrypted_muc(Pool pool, std::string account, std::string room) {
  auto reading = SignalStore::get_chat_mode_opt(pool, account, room);
  auto stored = co_await std::move(reading);
  // A failed read must not pass for "no mode stored", or the write below could replace a mode that
  // is there.
  if (!stored) {
    base::log::warn(policy::kLogTarget, "auto-classify get_chat_mode_opt for {} failed: {}", room,
                    stored.error().to_string());
    co_return;
  }
  // Any stored word ends it here, "plaintext" included, so a room deliberately set to plaintext is
  // not switched to encryption.
  if (*stored) co_return;
  auto writing = SignalStore::set_chat_mode(pool, account, room, "omemo_legacy");
  if (auto written = co_await std::move(writing); !written) {
    base::log::warn(policy::kLogTarget, "auto-classify set_chat_mode for {} failed: {}", room,
                    written.error().to_string());
    co_return;
  }
  base::log::info(policy::kLogTarget, "auto-classified private group {} as omemo_legacy", room);
}

// With a live session: a private room is classified and gets its members when none are stored.
rt::Task<void> prepare_room(Pool pool, const std::string& account, const std::string& room,
                            const omemo::ActorOmemoTransport& transport) {
  avatars::ActorIqRequester requester(transport.sender, transport.actor);
  auto asking = tessarin_proto::ops::liveness::cached_or_live_disco(
      requester, pool, room, tessarin_proto::ops::liveness::DiscoCachePolicy::CacheFirst);
  auto info = co_await std::move(asking);
  // A failed lookup and an empty answer both end the preparation quietly, and the status is then
  // built from what is already stored.
  if (!info || !*info) co_return;
  if (!policy::is_private_encrypted_muc((*info)->features)) co_return;
  // The classification is awaited before the caller reads the chat's mode, so the first status of
  // a new private room can already show omemo_legacy.
  auto classifying = auto_classify_encrypted_muc(pool, account, room);
  co_await std::move(classifying);
  auto loading = tessarin_data::db::muc::load_members(pool, account, room);
  auto members = co_await std::move(loading);
  // Only a list with members in it stops here; a failed load goes on to the fetch just as an empty
  // one does.
  if (members && !members->empty()) co_return;
  auto fetching =
      tessarin_proto::ops::muc::fetch_and_store_muc_members(requester, pool, account, room);
  // The result is dropped on purpose of the flow: callers read the members from the database
  // again, so a failed fetch just means they find none.
  co_await std::move(fetching);
}

// A failed load gives an empty list, which the caller treats as "no members" and answers by asking
// about the chat's own address. load_trust_summary loads the members itself because there a
// failure has to be reported.
rt::Task<std::vector<std::string>> stored_members(Pool pool, std::string account,
                                                  std::string room) {
  auto loading =
      tessarin_data::db::muc::load_members(std::move(pool), std::move(account), std::move(room));
  auto members = co_await std::move(loading);
  co_return members ? std::move(*members) : std::vector<std::string>();
}

// The first four counts are of active devices, legacy and OMEMO 2 added together, while affected
// counts contacts. override_mode and omemo2_devices are filled only for a one-to-one chat and keep
// their defaults for a group.
struct TrustSummary {
  OmemoTrustMode effective = OmemoTrustMode::Default;
  std::optional<OmemoTrustMode> override_mode;
  std::uint32_t pending = 0;
  std::uint32_t rejected = 0;
  std::uint32_t automatic = 0;
  std::uint32_t verified = 0;
  std::uint32_t affected = 0;
  bool eligible = false;
  bool omemo2_devices = false;
};

// Walks the contacts of the chat, the stored members for a group or the one peer otherwise, and
// adds up their active devices by trust. Any failing read gives up the whole summary, so partial
// counts are not returned. A contact with two automatically trusted devices and three awaiting
// review adds 2 to automatic, 3 to pending and 1 to affected.
rt::Task<base::Result<TrustSummary>> load_trust_summary(Pool pool, std::string account,
                                                        std::string chat, bool is_group) {
  const OmemoTrustMode global = tessarin_core::settings::omemo_trust_mode();
  // For a group these two values are final: the global mode, and eligible without looking at the
  // devices. A one-to-one chat overwrites both in the loop.
  TrustSummary summary{.effective = global, .eligible = is_group};
  std::vector<std::string> contacts;
  if (is_group) {
    auto loading = tessarin_data::db::muc::load_members(pool, account, chat);
    auto members = co_await std::move(loading);
    if (!members) co_return std::move(members.error());
    contacts = std::move(*members);
  } else {
    contacts.push_back(chat);
  }
  const SignalStore legacy(pool, account, std::string(device::namespace_uri(false)));
  const SignalStore two(pool, account, std::string(device::namespace_uri(true)));
  for (const auto& contact : contacts) {
    // Both flags start again for each contact, since affected rises at most once per contact.
    bool pending = false;
    bool eligible = false;
    auto listing_legacy = legacy.list_identities(contact);
    auto legacy_ids = co_await std::move(listing_legacy);
    if (!legacy_ids) co_return std::move(legacy_ids.error());
    auto listing_two = two.list_identities(contact);
    auto two_ids = co_await std::move(listing_two);
    if (!two_ids) co_return std::move(two_ids.error());
    const bool any_two_active =
        std::ranges::any_of(*two_ids, [](const auto& i) { return i.active; });
    if (!is_group) summary.omemo2_devices = any_two_active;
    auto reading_mode = legacy.effective_trust_mode(global, contact);
    auto mode = co_await std::move(reading_mode);
    if (!mode) co_return std::move(mode.error());
    if (!is_group) {
      summary.effective = *mode;
      // The effective mode alone cannot tell an override equal to the global mode from no
      // override, so the row is read as well. The lambda refers to account and contact in this
      // coroutine's frame, which outlives the query because it is awaited right below.
      auto reading_override =
          pool.run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
            SQLite::Statement query(db,
                                    "SELECT mode FROM omemo_contact_trust_overrides WHERE"
                                    " account = ?1 AND contact_jid = ?2");
            query.bind(1, account);
            query.bind(2, contact);
            // No row means no override, and override_mode stays empty. That differs from a stored
            // "default", which is an override in its own right.
            if (!query.executeStep()) return std::nullopt;
            return query.getColumn(0).getString();
          });
      auto stored = co_await std::move(reading_override);
      if (!stored) co_return std::move(stored.error());
      if (*stored) {
        if (**stored == "default") {
          summary.override_mode = OmemoTrustMode::Default;
        } else if (**stored == "strict") {
          summary.override_mode = OmemoTrustMode::Strict;
        } else {
          // An unknown word fails the summary instead of being shown as one of the two modes.
          co_return base::fail("invalid OMEMO trust mode value: " + **stored);
        }
      }
    }
    for (const auto* identities : {&*legacy_ids, &*two_ids}) {
      for (const auto& identity : *identities) {
        // Inactive devices count nowhere, so a contact with only inactive ones is not eligible.
        if (!identity.active) continue;
        switch (identity.trust) {
          case OmemoDeviceTrust::AutomaticallyTrusted:
            ++summary.automatic;
            eligible = true;
            break;
          case OmemoDeviceTrust::NeedsReview:
            ++summary.pending;
            pending = true;
            // A device awaiting review makes the contact eligible only under the Default mode;
            // under Strict it takes an automatically trusted or verified one. The test uses this
            // contact's mode, not the global one.
            eligible = eligible || *mode == OmemoTrustMode::Default;
            break;
          case OmemoDeviceTrust::Verified:
            ++summary.verified;
            eligible = true;
            break;
          case OmemoDeviceTrust::Rejected:
            // Rejected devices are counted but leave eligible as it is, so a peer with nothing
            // else ends up not eligible.
            ++summary.rejected;
            break;
        }
      }
    }
    if (pending) ++summary.affected;
    if (!is_group) summary.eligible = eligible;
  }
  co_return summary;
}

}  // namespace

// Builds the status from stored data, after prepare_room has had its chance to add to it; that
// order lets the later reads see a new mode and new members. Only a database that does not open
// ends the call early. Other failed reads leave their fields at a default or fallback value.
rt::Task<EncryptionInfo> encryption_info_for_chat(
    ChatId chat, std::string account, std::optional<omemo::ActorOmemoTransport> transport) {
  const std::string chat_text = chat.str();
  auto opening = tessarin_data::db::open();
  auto opened = co_await std::move(opening);
  if (!opened) {
    EncryptionInfo failed{.chat_id = std::move(chat)};
    failed.message = "db open failed: " + opened.error().to_string();
    co_return failed;
  }
  Pool pool = std::move(*opened);
  auto asking_group = tessarin_data::db::chat::chat_is_group(pool, account, chat_text);
  auto group = co_await std::move(asking_group);
  // A failed lookup counts as a one-to-one chat, so the room preparation is skipped.
  const bool is_group = group && *group;

  if (is_group && transport) {
    auto preparing = prepare_room(pool, account, chat_text, *transport);
    co_await std::move(preparing);
  }

  EncryptionInfo info{.chat_id = chat};
  auto reading_features = tessarin_data::db::disco::cached_features(pool, chat_text, "");
  if (auto features = co_await std::move(reading_features); features) {
    // Both conditions are needed: a room listing muc_public together with muc_membersonly is not
    // reported as public.
    info.muc_public = std::ranges::find(*features, "muc_public") != features->end() &&
                      std::ranges::find(*features, "muc_membersonly") == features->end();
  }

  auto reading_disco = tessarin_data::db::disco::cached_disco_info(pool, chat_text, "");
  if (auto cached = co_await std::move(reading_disco); cached && *cached && (*cached)->info_xml) {
    if (auto parsed =
            tessarin_proto::ops::liveness::parse_cached_disco_info(*(*cached)->info_xml)) {
      info.room_forward_mentions =
          tessarin_proto::ops::muc::room_forward_mentions_from_disco(*parsed);
    }
  }

  auto reading_mode = SignalStore::get_chat_mode(pool, account, chat_text);
  auto word = co_await std::move(reading_mode);
  // A mode that cannot be read is shown as plaintext, which gives the state "disabled" below.
  const ChatEncryptionMode mode = tessarin_core::enums::from_protocol<ChatEncryptionMode>(
      word ? std::string_view(*word) : std::string_view("plaintext"));
  info.preference = std::string(tessarin_core::enums::as_protocol(mode));
  info.mode = info.preference;

  if (!is_group && chat.bare() && xmpp::BareJid::parse(account)) {
    // Only an unconfirmed opt-out is reported; once confirmed_at is set, the row no longer matches
    // and the reason stays empty.
    auto reading_opt_out =
        pool.run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
          SQLite::Statement query(db,
                                  "SELECT reason FROM omemo2_opt_out WHERE account = ? AND"
                                  " contact_jid = ? AND confirmed_at IS NULL");
          query.bind(1, account);
          query.bind(2, chat_text);
          if (!query.executeStep()) return std::nullopt;
          return query.getColumn(0).getString();
        });
    if (auto reason = co_await std::move(reading_opt_out); reason && *reason) {
      info.omemo2_opt_out_reason = std::move(**reason);
    }
  }

  if (mode == ChatEncryptionMode::Plaintext) {
    info.state = "disabled";
  } else {
    const bool omemo2 = mode == ChatEncryptionMode::Omemo2;
    info.namespace_ = std::string(device::namespace_uri(omemo2));
    // "error" holds until a device is found, so it also stands when there is no transport to ask
    // with.
    info.state = "error";
    if (transport) {
      tessarin_crypto::omemo::manager::OmemoManager engine(account, pool, *transport);
      const auto ns = omemo2 ? device::OmemoNamespace::Omemo2 : device::OmemoNamespace::Legacy;
      auto loading = stored_members(pool, account, chat_text);
      std::vector<std::string> targets = co_await std::move(loading);
      const bool by_members = !targets.empty();
      // Without stored members the chat's own address is the target, which is the usual case for a
      // one-to-one chat.
      if (!by_members) targets.push_back(chat_text);
      for (const auto& target : targets) {
        // Own devices and the room itself do not show that anyone else can be reached. A room
        // whose only stored member is this account therefore stays at "error". The skip is limited
        // to member lists because the fallback target equals chat_text.
        if (by_members && (target.empty() || target == account || target == chat_text)) continue;
        auto knowing = engine.known_devices(target, ns);
        // One target with a known device is enough, so "active" does not say that every member has
        // one.
        if (!(co_await std::move(knowing)).empty()) {
          info.state = "active";
          break;
        }
      }
    }
  }

  // Runs for plaintext chats too, so the device counts are there whatever the mode.
  auto summarising = load_trust_summary(pool, account, chat_text, is_group);
  auto summary = co_await std::move(summarising);
  if (summary) {
    // The enumerator's number is passed on, so renumbering OmemoTrustMode would change what
    // readers of this field see.
    info.effective_trust_mode = static_cast<std::int32_t>(summary->effective);
    info.trust_override = summary->override_mode;
    info.pending_device_count = summary->pending;
    info.rejected_device_count = summary->rejected;
    info.automatically_trusted_device_count = summary->automatic;
    info.verified_device_count = summary->verified;
    info.affected_member_count = summary->affected;
    info.has_eligible_recipient = summary->eligible;
    info.has_omemo2_devices = summary->omemo2_devices;
  }
  auto asking_unset = policy::chat_mode_unset(pool, account, chat_text);
  info.mode_pending = co_await std::move(asking_unset);
  // Success means the database opened and the status was put together, not that every read above
  // worked.
  info.success = true;
  co_return info;
}

}  // namespace tessarin_session::actor::ops::encryption
