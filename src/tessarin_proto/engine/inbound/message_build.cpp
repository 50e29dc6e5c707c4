/*
 * Turns one received stanza into the record that is stored. A body is chosen, the ranges marked as
 * fallback are cut from it, and attachment and location are then looked for in the child elements
 * and the remaining text. Ids, time and identity follow, the record is filled, and last its type
 * and final text are settled. The order matters, because each step takes the text as the earlier
 * ones left it.
 */
#include "tessarin_proto/engine/inbound/message_build.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/xmpp_uri.hpp"
#include "tessarin_proto/engine/inbound/message_body.hpp"
#include "tessarin_proto/engine/inbound/message_media.hpp"
#include "tessarin_proto/geoloc.hpp"
#include "tessarin_proto/link_metadata.hpp"
#include "tessarin_proto/live_location.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0144_roster_item_exchange.hpp"
#include "xmpp/xep/0171_language_translation.hpp"
#include "xmpp/xep/0372_references.hpp"
#include "xmpp/xep/0421_occupant_id.hpp"
#include "xmpp/xep/0444_message_reactions.hpp"
#include "xmpp/xep/0447_stateless_file_sharing.hpp"
#include "xmpp/xep/0461_message_replies.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {

namespace models = tessarin_core::models;
using tessarin_core::enums::MessageType;
using tessarin_core::enums::ReadReceipt;

// A position, with the text that is left once a geo: line has been taken off.
struct LocationExtract {
  models::GeoLocation location;
  std::string text;
};

// The contact a message offers to add; the name is empty when the item gives none.
struct RosterShareSuggestion {
  xmpp::BareJid jid;
  std::string name;
};

// When no tagged body is free of a descriptor, the body comes from best_body and may then be among
// the translations as well.
struct BodyAndTranslations {
  Body body;
  std::vector<models::MessageTranslation> translations;
};

// The untranslated body, and the bodies that the message's descriptors name as translations.
BodyAndTranslations choose_body(const xmpp::Element& message) {
  const auto descriptors = xmpp::xep::langtrans::parse(message.children());
  if (descriptors.empty()) return {best_body(message), {}};
  const auto bodies = xmpp::texts_by_lang(message, "body", message.ns());
  auto descriptor_for = [&](const std::string& lang) {
    return std::ranges::find(descriptors, lang,
                             &xmpp::xep::langtrans::Translation::destination_lang);
  };
  BodyAndTranslations out;
  // Only a tagged body can count as the original here; an untagged one is reached through
  // best_body. With bodies "de" and "en" and a descriptor for "de", "en" is taken whatever the own
  // language is.
  auto untranslated = std::ranges::find_if(bodies, [&](const auto& entry) {
    return !entry.first.empty() && descriptor_for(entry.first) == descriptors.end();
  });
  out.body = untranslated != bodies.end() ? Body{untranslated->first, untranslated->second}
                                          : best_body(message);
  for (const auto& [lang, text] : bodies) {
    auto d = descriptor_for(lang);
    if (d == descriptors.end()) continue;
    out.translations.push_back({lang, text, d->source_lang.value_or(""), d->engine.value_or(""),
                                d->reviewed.value_or(false)});
  }
  return out;
}

// An exchange that does not parse or has no "add" item is passed over and the search goes on. Only
// the first "add" item found is used.
std::optional<RosterShareSuggestion> roster_share(xmpp::ElementRange payloads) {
  for (const auto& payload : payloads) {
    namespace rosterx = xmpp::xep::rosterx;
    if (!payload.is("x", rosterx::kNs)) continue;
    auto exchange = xmpp::record::value_of(rosterx::RosterExchange::from_xml(payload));
    if (!exchange) continue;
    auto add = std::ranges::find(exchange->items, "add", &xmpp::xep::rosterx::RosterXItem::action);
    if (add != exchange->items.end())
      return RosterShareSuggestion{add->jid, add->name.value_or("")};
  }
  return std::nullopt;
}

// The geoloc element decides the position when both it and a geo: line are present, but a valid
// geo: line is cut from the text in either case. For "geo:48.2,16.37\nMeet me here" the text left
// is "Meet me here"; without a line break it is empty.
std::optional<LocationExtract> extract_location(xmpp::ElementRange payloads,
                                                std::string_view text) {
  auto geoloc = geoloc::parse(payloads);
  const auto newline = text.find('\n');
  const auto after_first_line =
      newline == std::string_view::npos ? std::string() : std::string(text.substr(newline + 1));
  auto uri = geoloc::parse_geo_uri(base::trim_white_space(text.substr(0, newline)));
  if (geoloc) {
    return LocationExtract{std::move(*geoloc), uri ? after_first_line : std::string(text)};
  }
  if (uri)
    return LocationExtract{{.latitude = uri->first, .longitude = uri->second}, after_first_line};
  return std::nullopt;
}

// Entries of another type, or whose URI does not decode to a JID, are left out and do not stop the
// rest.
std::vector<xmpp::Jid> mention_references(xmpp::ElementRange payloads) {
  std::vector<xmpp::Jid> out;
  for (const auto& payload : payloads) {
    auto reference = xmpp::xep::references::Reference::parse(payload);
    if (!reference || reference->type != "mention") continue;
    std::string_view uri = reference->uri;
    if (uri.size() > 4 && uri.starts_with("xmpp:")) uri.remove_prefix(5);
    // Query and fragment are cut before decoding, so an encoded "?" or "#" (%3F, %23) inside the
    // address is not taken for a separator.
    uri = uri.substr(0, uri.find_first_of("?#"));
    auto decoded = tessarin_core::xmpp_uri::percent_decode(uri);
    if (!decoded) continue;
    if (auto jid = xmpp::Jid::parse(*decoded)) out.push_back(std::move(*jid));
  }
  return out;
}

// Empty outside group chat, even when the stanza carries the element.
std::string occupant_id_of(const xmpp::Element& message) {
  if (xmpp::message_type(message) != xmpp::MessageType::Groupchat) return {};
  return xmpp::xep::occupant_id::first_of(message).value_or("");
}

std::optional<models::MessageSender> sender_of(std::string_view text) {
  return models::parse_jid<models::MessageSender>(text);
}

// Built from the clock: 1740851130.25 seconds give "gen-1740851130-250000000". The second number
// is not padded with zeros, so these ids do not sort as text.
std::string generated_id(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return "gen-0-0";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return "gen-" + std::to_string(secs.count()) + "-" + std::to_string(nanos.count());
}

}  // namespace

// `allow_empty` lifts only the test for content; a message that belongs to no chat still gives no
// record.
std::optional<models::XmppMessage> build_xmpp_message_with_context_inner(
    xmpp::Element message, const MessageRouteContext& context, bool allow_empty) {
  const auto payloads = message.children();
  const auto type = xmpp::message_type(message);

  auto [body, translations] = choose_body(message);

  const auto reply = msg_parse::extract_reply(message, context.own_bare_jid, context.own_room_nick);
  std::string reply_text;
  if (!reply.target_id.empty()) {
    // The quote is read from the whole body, before the loop below cuts it away.
    if (auto fallback =
            msg_parse::extract_fallback_text(message, body.text, xmpp::xep::reply::kNs)) {
      reply_text = msg_parse::normalize_reply_fallback_preview(std::move(*fallback));
    }
  }

  std::string stripped = body.text;
  // Each pass works on what the one before it left.
  for (auto ns : {xmpp::xep::reply::kNs, xmpp::xep::reactions::kNs, xmpp::xep::sfs::kNs}) {
    stripped = msg_parse::strip_fallback(message, stripped, ns);
  }

  auto media = extract_media(payloads, stripped);
  auto share = roster_share(payloads);
  auto link = link_metadata::parse(payloads);
  // The reply quote is gone by now, so a geo: line right below it counts as the first line.
  auto location = extract_location(payloads, stripped);
  auto live = live_location::parse_start(payloads);
  std::string text = location ? location->text : stripped;
  // A roster share or a live location start is not tested here, so neither is enough for a record
  // by itself.
  if (text.empty() && !media && !location && !allow_empty) return std::nullopt;

  auto ids = msg_parse::extract_ids(message, context.own_bare_jid);

  const auto now = std::chrono::system_clock::now();
  std::optional<std::int64_t> stamp;
  // The delay given by the context goes before the one inside the message, and the clock comes
  // last, read once so that a generated id and the timestamp agree.
  if (context.forward_delay) {
    stamp = context.forward_delay->stamp;
  } else if (auto delay = xmpp::xep::delay::Delay::first_of(message)) {
    stamp = delay->stamp;
  }
  const std::int64_t timestamp_unix = stamp.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());

  auto identity = msg_parse::message_identity(message, context.identity());
  // The log call and the record below both dereference the chat, so this test must stay ahead of
  // them.
  if (!identity.chat) return std::nullopt;

  const auto from = msg_parse::from_jid(message);
  const auto to = msg_parse::to_jid(message);
  // Logged before the record is made, because filling the record moves the strings out of
  // `identity` and `ids`.
  if (type == xmpp::MessageType::Groupchat &&
      base::log::enabled(base::log::Level::Debug, kLogTarget)) {
    base::log::debug(kLogTarget,
                     "diag classify muc provenance={} from={} to={} own_bare={} own_nick={} "
                     "chat_id={} sender={} sender_name={} outgoing={} archive={} stanza_id={} "
                     "origin_id={}",
                     provenance_word(context.provenance), from ? from->str() : "",
                     to ? to->str() : "", context.own_bare_jid, context.own_room_nick,
                     identity.chat->str(), identity.sender, identity.sender_name, identity.outgoing,
                     context.from_archive, ids.stanza_id, ids.origin_id);
  }

  models::XmppMessage record{
      .id = std::string(message.attr("id").value_or(generated_id(now))),
      .chat_id = std::move(*identity.chat),
      .origin_id = std::move(ids.origin_id),
      .stanza_id = std::move(ids.stanza_id),
      .sender_id = sender_of(identity.sender),
      .sender_name = std::move(identity.sender_name),
      .occupant_id = occupant_id_of(message),
      .kind = std::string(xmpp::type_name(type)),
      .timestamp = tessarin_core::format::local_hm(timestamp_unix),
      .timestamp_unix = timestamp_unix,
      .is_outgoing = identity.outgoing,
      .encryption_state = tessarin_core::enums::MessageEncryptionState::Plaintext,
      .link_metadata = std::move(link),
      .live_location = std::move(live),
      .reply_to_id = reply.target_id,
      .reply_to_sender_id = sender_of(reply.target_sender),
      .reply_to_text = std::move(reply_text),
      .is_reply_to_me = reply.to_me,
      .reference_jids = mention_references(payloads),
      .explicit_mentions = models::read_mentions(message),
      .out_of_room_mention = context.provenance == MessageProvenance::MentionForward,
      .is_from_archive = context.from_archive,
      .lang = body.lang,
  };

  // An attachment wins over a location, a location over a roster share, and text is the rest. The
  // location and share fields are filled further down whichever type won, so an image may carry a
  // position too.
  if (media) {
    record.msg_type = media->type;
    record.media_path = std::move(media->media_path);
    record.image_source = std::move(media->image_source);
    record.file_name = std::move(media->file_name);
    record.mimetype = std::move(media->media_type);
    record.thumbnail_path = std::move(media->thumbnail);
    // Must come before the caption and the translation cut below, which both work from `text`.
    if (media->body_is_url) text.clear();
  } else if (location) {
    // A live location start without a position stays in the record but does not change the type.
    record.msg_type = record.live_location ? MessageType::LiveLocation : MessageType::Location;
  } else if (share) {
    record.msg_type = MessageType::RosterShare;
  } else {
    record.msg_type = MessageType::Text;
  }
  if (location) {
    record.caption = text;
    record.location = std::move(location->location);
  }
  if (share) {
    record.roster_jid = std::move(share->jid);
    record.roster_name = std::move(share->name);
  }
  // An own room message comes back through the room and so has arrived there; an own one-to-one
  // message is only known to be sent.
  if (record.is_outgoing) {
    record.read_receipt =
        type == xmpp::MessageType::Groupchat ? ReadReceipt::Delivered : ReadReceipt::Sent;
  }

  // What was cut from the front of the body (a reply quote, a fallback, or the whole body that
  // only repeated an attachment's URL) is cut from the translations that repeat it too.
  if (body.text.size() > text.size() && body.text.ends_with(text)) {
    // With the body "> zitat\nHello" and the text "Hello" the prefix is the 8 bytes "> zitat\n",
    // which turns the translation "> zitat\nHallo" into "Hallo". A translation that begins
    // differently is left whole.
    const auto prefix = std::string_view(body.text).substr(0, body.text.size() - text.size());
    for (auto& translation : translations) {
      if (translation.body.starts_with(prefix)) translation.body.erase(0, prefix.size());
    }
  }
  // Moved only now, as the cut above still measures against `text`.
  record.text = std::move(text);
  record.translations = std::move(translations);
  return record;
}

std::optional<models::XmppMessage> build_xmpp_message_with_context(
    xmpp::Element message, const MessageRouteContext& context) {
  return build_xmpp_message_with_context_inner(std::move(message), context, false);
}

}  // namespace tessarin_proto::engine::inbound::message
