/*
 * Decides whether an outgoing one-to-one text gets a translation, picks the language and has the
 * provider make it. load_translations drives the rest: it reads the contact's stored language,
 * applies the checks from cheap to costly, asks load_targets what can be translated to, and lets
 * translation_target choose. Languages are compared by their primary subtag and ignoring ASCII
 * case where they meet the provider's list. Each early exit returns an empty translation list with
 * the outgoing language filled in, so a send can go on untranslated.
 */
#include "tessarin_proto/ops/translate.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_proto/langtrans.hpp"

namespace tessarin_proto::ops::translate {

namespace {

namespace provider = tessarin_data::speech_note::provider;
namespace db_translation = tessarin_data::db::translation;

// Returns the id as the target list spells it, not as the caller did: "PT-br" finds "pt-BR". That
// spelling goes on to the provider and to the engine lookup.
std::optional<std::string> target_equal_to(std::string_view lang, const Targets& targets) {
  for (const auto& [id, engine] : targets) {
    if (base::equals_ignoring_ascii_case(id, lang)) return id;
  }
  return std::nullopt;
}

// ["a", "b"]
std::string quoted_target_list(const Targets& targets) {
  std::string out = "[";
  for (const auto& [id, engine] : targets) {
    // The string starts as "[", so a length above 1 means an entry is already there and a
    // separator is due.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\"", id);
  }
  return out + "]";
}

}  // namespace

// The contact's own setting wins over the global one, which is read only for Inherit.
bool translation_wanted(const ContactLanguage& contact) {
  using tessarin_core::enums::ChatTranslationMode;
  switch (contact.auto_translate) {
    case ChatTranslationMode::Always:
      return true;
    case ChatTranslationMode::Never:
      return false;
    case ChatTranslationMode::Inherit:
      break;
  }
  return tessarin_core::settings::auto_translate_outgoing();
}

std::string primary_subtag(std::string_view tag) {
  return langtrans::reduce_language(tag);
}

// The full tag is tried before its primary subtag. With targets "pt" and "pt-BR", a contact on
// "pt-BR" gets "pt-BR"; with "pt" alone, the second try finds "pt".
std::optional<std::string> match_target(std::string_view contact_lang, const Targets& targets) {
  if (auto exact = target_equal_to(contact_lang, targets)) return exact;
  return target_equal_to(primary_subtag(contact_lang), targets);
}

// No translation when both sides share a primary language, or when the outgoing text is not in the
// user's own. Own "en" with contact "en-GB" gives none, and so does own "en" with outgoing "de";
// own "en" with outgoing "en-US" and contact "fr" goes on to the target list.
std::optional<std::string> translation_target(std::string_view own_lang,
                                              std::string_view contact_lang,
                                              std::string_view outgoing_lang,
                                              const Targets& targets) {
  const std::string own = primary_subtag(own_lang);
  if (own == primary_subtag(contact_lang)) return std::nullopt;
  if (primary_subtag(outgoing_lang) != own) return std::nullopt;
  return match_target(contact_lang, targets);
}

// Returns the source tag that belongs to the targets, which may be shorter than the one passed in:
// if "en-US" has no targets, "en" is asked. The caller must translate from the returned tag.
rt::Task<std::pair<std::string, Targets>> load_targets(std::string source) {
  Targets targets = co_await provider::available_targets(source);
  if (!targets.empty()) co_return std::pair{std::move(source), std::move(targets)};
  std::string primary = primary_subtag(source);
  // The tag was already primary, so a second query would only repeat the first.
  if (base::equals_ignoring_ascii_case(primary, source)) {
    co_return std::pair{std::move(primary), Targets{}};
  }
  Targets fallback = co_await provider::available_targets(primary);
  co_return std::pair{std::move(primary), std::move(fallback)};
}

// The command is held by reference and must outlive the awaited task.
rt::Task<OutgoingTranslations> load_translations(
    std::string account, const tessarin_core::controller::SendMessageCommand& command) {
  const std::string own = tessarin_core::settings::own_language();
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return OutgoingTranslations{.outgoing_lang = own};
  const std::string chat = command.chat_id.str();
  auto loaded = co_await db_translation::load_contact_language(*pool, account, chat);
  // A failed read counts as a contact with default settings, not as an error.
  const ContactLanguage contact = loaded ? std::move(*loaded) : ContactLanguage{};
  OutgoingTranslations out{.outgoing_lang = db_translation::effective_outgoing_lang(contact, own)};

  const std::string_view text = command.content.text();
  const bool plain_text =
      std::holds_alternative<tessarin_core::controller::OutgoingMessageContent::Text>(
          command.content.value);
  if (command.is_group || !plain_text || text.empty() || out.outgoing_lang.empty()) co_return out;

  std::string feature(kLangTransNs);
  auto advertised =
      co_await tessarin_data::db::disco::contact_advertises_feature(*pool, account, chat, feature);
  // Only a known "no" stops here. A failed lookup or an unknown answer goes on, so a contact whose
  // features were never learned can still get translations.
  if (advertised && *advertised && !**advertised) {
    base::log::debug(kTranslateLogTarget, "translate {}: skipped, no {} support advertised", chat,
                     kLangTransNs);
    co_return out;
  }
  if (!translation_wanted(contact)) {
    base::log::debug(kTranslateLogTarget, "translate {}: skipped, mode={} global={}", chat,
                     tessarin_core::enums::variant_name(contact.auto_translate),
                     tessarin_core::settings::auto_translate_outgoing());
    co_return out;
  }
  const auto their = db_translation::resolved_contact_lang(contact);
  if (!their) {
    base::log::debug(kTranslateLogTarget,
                     "translate {}: skipped, no known language for the contact", chat);
    co_return out;
  }
  auto [source, targets] = co_await load_targets(out.outgoing_lang);
  const auto target = translation_target(own, *their, out.outgoing_lang, targets);
  if (!target) {
    base::log::debug(kTranslateLogTarget,
                     "translate {}: no target for own={} their={} outgoing={} against installed {}",
                     chat, own, *their, out.outgoing_lang, quoted_target_list(targets));
    co_return out;
  }
  std::optional<std::string> translated;
  // An empty tag skips the provider and ends in the warning below, like a translation that came
  // back empty.
  if (!source.empty() && !target->empty()) {
    translated = co_await provider::translate(std::string(text), source, *target);
  }
  if (!translated || translated->empty()) {
    base::log::warn(kTranslateLogTarget, "translate {}: {} to {} produced nothing", chat, source,
                    *target);
    co_return out;
  }
  const auto engine = targets.find(*target);
  std::string engine_name = engine == targets.end() ? std::string() : engine->second;
  base::log::info(kTranslateLogTarget, "translate {}: {} to {} via {}", chat, source, *target,
                  engine_name);
  // source_lang records the full outgoing tag, even if the provider worked from the shorter one:
  // "en-US" is recorded though "en" was used.
  out.translations.push_back({.lang = *target,
                              .body = std::move(*translated),
                              .source_lang = out.outgoing_lang,
                              .engine = std::move(engine_name),
                              .reviewed = false});
  co_return out;
}

}  // namespace tessarin_proto::ops::translate
