#pragma once

// Machine translation of outgoing one-to-one messages into the contact's language: whether it
// is wanted, which language the contact reads, which target the translation service offers
// for it, and the translation itself. The vCard languages are in translate_vcard.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/task.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_core/models/records.hpp"
#include "tessarin_data/db/message_translation.hpp"
#include "tessarin_data/speech_note/provider.hpp"
#include "tessarin_proto/ops/translate_vcard.hpp"

namespace tessarin_proto::ops::translate {

using tessarin_data::db::translation::ContactLanguage;
// Target language identifier -> the engine the service names with it.
using Targets = tessarin_data::speech_note::provider::TargetMap;

inline constexpr std::string_view kTranslateLogTarget = "tessarin_proto::ops::translate";
inline constexpr std::string_view kLangTransNs = "urn:xmpp:langtrans";

// Always gives yes, Never no, Inherit the global "autoTranslateOutgoing" setting.
bool translation_wanted(const ContactLanguage& contact);

// The trimmed tag cut before its first "-" or "_", lower-cased: pt-BR gives pt.
std::string primary_subtag(std::string_view tag);

// The target equal to the contact's language ignoring ASCII case, else the one equal to its
// primary subtag, else none.
std::optional<std::string> match_target(std::string_view contact_lang, const Targets& targets);

// None when own and contact's language share their primary subtag, or when the user writes in
// another language than the own one; else match_target of the contact's language.
std::optional<std::string> translation_target(std::string_view own_lang,
                                              std::string_view contact_lang,
                                              std::string_view outgoing_lang,
                                              const Targets& targets);

// The service's targets for `source`, or, when it lists none, for its primary subtag; with the
// source language under which they were found.
rt::Task<std::pair<std::string, Targets>> load_targets(std::string source);

struct OutgoingTranslations {
  // The language the user writes in to this contact.
  std::string outgoing_lang;
  // Empty or one translation.
  std::vector<tessarin_core::models::MessageTranslation> translations;
};

// The translation of one outgoing message, when it is wanted and possible. Never fails: every
// missing input, failed lookup or refused translation gives none (logged at debug or warning
// level).
rt::Task<OutgoingTranslations> load_translations(
    std::string account, const tessarin_core::controller::SendMessageCommand& command);

}  // namespace tessarin_proto::ops::translate
