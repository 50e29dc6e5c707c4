// The chat message builder of tessarin_proto::engine::outbound.

#include <variant>

#include "base/utf8.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/fallback.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_proto/engine/reply.hpp"
#include "tessarin_proto/geoloc.hpp"
#include "tessarin_proto/langtrans.hpp"
#include "tessarin_proto/link_metadata.hpp"
#include "tessarin_proto/live_location.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0080_user_location.hpp"
#include "xmpp/xep/0144_roster_item_exchange.hpp"
#include "xmpp/xep/0184_message_delivery_receipts.hpp"
#include "xmpp/xep/0203_delayed_delivery.hpp"
#include "xmpp/xep/0333_chat_markers.hpp"
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"

namespace tessarin_proto::engine::outbound {

namespace {

using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
namespace models = tessarin_core::models;

std::uint32_t code_points(std::string_view text) {
  return static_cast<std::uint32_t>(base::scalar_count(text));
}

// Gate for build_send_message: kinds outside these four give no stanza.
bool carries_text(const OutgoingMessageContent& content) {
  return std::holds_alternative<OutgoingMessageContent::Text>(content.value) ||
         std::holds_alternative<OutgoingMessageContent::RosterShare>(content.value) ||
         std::holds_alternative<OutgoingMessageContent::Location>(content.value) ||
         std::holds_alternative<OutgoingMessageContent::LiveLocation>(content.value);
}

// The bodies by language and the languages every fallback lists.
struct Bodies {
  // The key is the language; the empty key stands for a body without xml:lang.
  xmpp::LangTexts texts;
  // Empty when the command has neither a language nor translations.
  std::vector<std::string> langs;
};

// The text already contains the quote prefix, while the translation bodies do not, which is why
// the prefix is passed as well. With translations present, command.lang is ignored and the first
// translation's source language labels the original text.
Bodies bodies_of(const SendMessageCommand& command, std::string_view prefix,
                 const std::string& text) {
  Bodies out;
  if (command.translations.empty()) {
    if (command.lang.empty()) {
      out.texts[""] = text;
    } else {
      auto lang = langtrans::reduce_language(command.lang);
      // Copies lang as the key, so the move on the next line must stay after it.
      out.texts[lang] = text;
      out.langs.push_back(std::move(lang));
    }
    return out;
  }
  auto source = langtrans::reduce_language(command.translations.front().source_lang);
  out.texts[source] = text;
  out.langs.push_back(std::move(source));
  for (const auto& translation : command.translations) {
    auto lang = langtrans::reduce_language(translation.lang);
    // The same prefix opens every body, so one quote range starting at 0 fits all languages.
    out.texts[lang] = std::string(prefix) + translation.body;
    out.langs.push_back(std::move(lang));
  }
  return out;
}

// The payloads that share a contact or a place, with their fallbacks.
void append_content(xmpp::Element& message, const OutgoingMessageContent& content,
                    const std::string& body, const std::vector<std::string>& langs) {
  if (const auto* share = std::get_if<OutgoingMessageContent::RosterShare>(&content.value)) {
    xmpp::xep::rosterx::RosterXItem item{"add", share->jid, std::nullopt, {}};
    // An empty name is left unset rather than sent as an empty value.
    if (!share->name.empty()) item.name = share->name;
    message.append(xmpp::xep::rosterx::RosterExchange{{std::move(item)}}.to_element());
    message.append(fallback::build_fallback(xmpp::xep::rosterx::kNs, langs, 0, code_points(body))
                       .to_element());
  }
  if (auto location = content.location()) {
    message.append(geoloc::serialize(*location));
    const auto uri = geoloc::geo_uri(location->latitude, location->longitude);
    message.append(
        fallback::build_fallback(xmpp::xep::geoloc::kNs, langs, 0, code_points(uri)).to_element());
  }
  if (auto live = content.live_location()) {
    auto start = live_location::LiveLocationStart{live->session_id, live->expires_ts}.to_element();
    // The start goes out only when it could be serialised; otherwise the message is sent without
    // it.
    if (start) message.append(std::move(*start));
  }
}

}  // namespace

// Works through the text line by line. "a\r\nb\n" gives "> a\n> b\n": the first round cuts at
// offset 2 and drops the "\r", the second consumes "b\n" and leaves nothing, so the loop ends
// without a third line. An empty line in the middle still gets its "> ".
std::string quote_prefix(std::string_view quoted) {
  std::string out;
  if (base::trim_white_space(quoted).empty()) return out;
  out.reserve(quoted.size() + 8);
  while (!quoted.empty()) {
    const auto newline = quoted.find('\n');
    std::string_view line = quoted.substr(0, newline);
    // A "\r" at the very end of the text, with no "\n" after it, is kept.
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += "> ";
    out += line;
    out += '\n';
    // Needed for a last line without a break: npos + 1 wraps to 0, so remove_prefix would drop
    // nothing and the loop would never end.
    if (newline == std::string_view::npos) break;
    quoted.remove_prefix(newline + 1);
  }
  return out;
}

std::optional<xmpp::Element> build_send_message(const SendMessageCommand& command,
                                                std::string_view /*own_jid*/,
                                                const std::vector<ResolvedMention>& mentions) {
  // An empty text stops the build even when a reply or link metadata is set.
  if (!carries_text(command.content) || command.content.text().empty()) return std::nullopt;
  const std::string prefix =
      command.reply.id.empty() ? std::string() : quote_prefix(command.reply.text);
  // Mention spans are counted in this body, not in the bare text. A reply to "hi" with the text
  // "@bob" gives "> hi\n@bob": the quote fallback covers [0, 5) and a mention of bob gets [6, 9).
  const std::string body = prefix + std::string(command.content.text());
  const Bodies bodies = bodies_of(command, prefix, body);

  auto message =
      xmpp::make_message(command.is_group ? xmpp::MessageType::Groupchat : xmpp::MessageType::Chat);
  message.set_attr("to", command.chat_id.str());
  message.set_attr("id", command.local_id.str());
  for (const auto& [lang, text] : bodies.texts) {
    xmpp::Element b("body", std::string(xmpp::ns::kClient));
    if (!lang.empty()) b.set_attr("xml:lang", lang);
    message.append(std::move(b).append_text(text));
  }

  message.append(xmpp::xep::sid::OriginId{command.local_id.str()}.to_element());
  if (command.is_group) {
    for (const auto& mention : mentions) {
      if (auto element = mentions::build_mention(body, mention))
        message.append(std::move(*element));
      const auto* person = std::get_if<ResolvedMention::Individual>(&mention.value);
      // A person with both an occupant id and a JID gets two elements: build_mention names the
      // occupant id, the reference names the JID.
      if (person && person->jid) {
        message.append(mentions::build_reference(body, person->text, *person->jid).to_element());
      }
    }
  }
  if (!command.translations.empty()) {
    xmpp::xep::langtrans::LangTrans descriptors;
    for (const auto& t : command.translations) {
      descriptors.translations.push_back(langtrans::descriptor(t));
    }
    message.append(descriptors.to_element());
  }
  append_content(message, command.content, body, bodies.langs);
  // Sent even when the quoted text was blank; only the fallback below depends on a prefix.
  if (!command.reply.id.empty()) {
    message.append(reply::build_reply(command.reply.id, command.reply.participant).to_element());
  }
  if (!prefix.empty()) {
    message.append(
        fallback::build_fallback(xmpp::xep::reply::kNs, bodies.langs, 0, code_points(prefix))
            .to_element());
  }
  if (command.attach_to && !command.attach_to->empty()) {
    message.append(reply::AttachTo{*command.attach_to}.to_element());
  }
  namespace markers = xmpp::xep::chat_markers;
  message.append(xmpp::Element("markable", std::string(markers::kNs)));
  // Receipts are requested in one-to-one chats only: in a room every occupant could answer.
  if (!command.is_group) {
    message.append(xmpp::Element("request", std::string(xmpp::xep::receipts::kNs)));
    if (command.chat_id.occupant()) {
      message.append(xmpp::Element("x", std::string(xmpp::xep::muc::kUserNs)));
    }
  }
  if (tessarin_core::settings::send_typing_notifications()) {
    message.append(xmpp::xep::chat_states::to_element(xmpp::xep::chat_states::ChatState::Active));
  }
  if (command.timestamp) {
    // to_element can yield nothing; the message then goes out without a delay.
    if (auto delay = xmpp::xep::delay::Delay{.stamp = *command.timestamp}.to_element()) {
      message.append(std::move(*delay));
    }
  }
  if (command.link_metadata) {
    if (auto meta = link_metadata::serialize(*command.link_metadata))
      message.append(std::move(*meta));
  }
  return message;
}

// Follows the order of specs without removing duplicates, so a person given twice appears twice in
// both lists. Group mentions go into the first list only, so the two lists cannot be matched by
// index.
std::pair<std::vector<models::ExplicitMention>, std::vector<xmpp::Jid>> local_echo_mentions(
    std::string_view text, const std::vector<tessarin_core::controller::MentionSpec>& specs) {
  using tessarin_core::controller::MentionSpec;
  std::pair<std::vector<models::ExplicitMention>, std::vector<xmpp::Jid>> out;
  for (const auto& spec : specs) {
    if (const auto* person = std::get_if<MentionSpec::Individual>(&spec.value)) {
      models::ExplicitMention mention{
          .target = {models::MentionTarget::Individual{person->jid.jid(), std::nullopt}}};
      // When the name is not found, begin and end stay unset and the mention is still kept.
      if (auto span = mentions::locate_mention_span(text, person->display)) {
        mention.begin = span->first;
        mention.end = span->second;
      }
      out.first.push_back(std::move(mention));
      out.second.push_back(person->jid.jid());
    } else if (const auto* group = std::get_if<models::MentionGroup>(&spec.value)) {
      out.first.push_back(models::ExplicitMention{.target = {*group}});
    }
  }
  return out;
}

// One pass over the input that never rereads its output, so the ampersands it inserts are not
// escaped again. Multi-byte UTF-8 characters go through the default branch unchanged, as the four
// special characters are ASCII.
std::string xml_escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tessarin_proto::engine::outbound
