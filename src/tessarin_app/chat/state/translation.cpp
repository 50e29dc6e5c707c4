/*
 * Works out which obstacle, if any, keeps outgoing messages of one chat from being translated. The
 * checks on settings and languages come first and end with None when there is nothing to
 * translate. The device check for legacy OMEMO follows, and the lookup of translation targets
 * comes last. The first obstacle found is the answer, so a missing device hides a missing model.
 */
#include "tessarin_app/chat/state/translation.hpp"

#include <utility>

#include "rt/blocking.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/translate.hpp"

namespace tessarin_app::chat::state::translation {

namespace {

namespace translate = tessarin_proto::ops::translate;
using tessarin_core::models::TranslationBlockedReason;
using tessarin_data::db::translation::ContactLanguage;

struct TranslationSettingsRead {
  bool wanted = false;
  std::string own;
};

}  // namespace

rt::Task<TranslationBlockedReason> translation_blocked_reason(std::string account,
                                                              std::string chat_id,
                                                              ContactLanguage contact) {
  // Both read the settings file.
  auto reading = rt::spawn_blocking([contact] {
    // Runs outside the coroutine, so the lambda holds its own copy of `contact`, which is needed
    // again after the wait.
    return TranslationSettingsRead{.wanted = translate::translation_wanted(contact),
                                   .own = tessarin_core::settings::own_language()};
  });
  const TranslationSettingsRead settings = co_await std::move(reading);
  if (!settings.wanted) co_return TranslationBlockedReason::None;
  const auto peer = tessarin_data::db::translation::resolved_contact_lang(contact);
  if (!peer) co_return TranslationBlockedReason::None;
  const std::string own_primary = translate::primary_subtag(settings.own);
  // An own language "en-US" and a contact language "en-GB" both reduce to "en", so there is
  // nothing to translate.
  if (own_primary == translate::primary_subtag(*peer)) co_return TranslationBlockedReason::None;

  auto moding = tessarin_proto::ops::encryption::chat_encryption_mode(account, chat_id);
  const auto mode = co_await std::move(moding);
  if (mode && *mode == tessarin_core::enums::ChatEncryptionMode::OmemoLegacy) {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) co_return TranslationBlockedReason::None;
    // The chat is in legacy mode, yet the store is made for the OMEMO 2 namespace: what counts is
    // whether the contact has a device there.
    tessarin_crypto::omemo::store::SignalStore store(
        *pool, account, std::string(tessarin_crypto::omemo::device::kOmemo2Ns));
    auto listing = store.load_device_list(chat_id);
    auto devices = co_await std::move(listing);
    if (!devices || devices->empty()) co_return TranslationBlockedReason::NoOmemo2Devices;
  }

  const std::string target =
      tessarin_data::db::translation::effective_outgoing_lang(contact, settings.own);
  // With the own language "en" and the outgoing language "de", the user already writes in another
  // language, so no missing model is reported.
  if (translate::primary_subtag(target) != own_primary) co_return TranslationBlockedReason::None;
  auto loading = translate::load_targets(target);
  const auto targets = co_await std::move(loading);
  if (!translate::match_target(*peer, targets.second)) {
    co_return TranslationBlockedReason::NoModelForLanguage;
  }
  co_return TranslationBlockedReason::None;
}

}  // namespace tessarin_app::chat::state::translation
