/*
 * Reads and writes chat message records as JSON. The templates `to_json` and `from_json` hand
 * whole texts to json_form, which works through the `Codec` specialisations; those with
 * hand-written bodies follow in the second half. JID readers come in two strengths: the lenient
 * ones turn bad text into nothing, while the chat id's reader fails. Values with alternatives are
 * written as an object whose one member names the alternative, and are read back by that name.
 */
#include "tessarin_core/models/json.hpp"

#include "tessarin_core/models/json_codec.hpp"

namespace tessarin_core::models {

template <class T>
base::Result<std::optional<T>> lenient_jid(const json_form::Value& value) {
  if (value.is_null()) return std::optional<T>();
  if (!value.is_string()) return json_form::type_error("a string or null", value);
  return parse_jid<T>(value.get_ref<const std::string&>());
}

// The template body is visible in this source only, so each type read through `LenientJidCodec`
// needs its instantiation here; without it, the users of that codec do not link.
template base::Result<std::optional<xmpp::BareJid>> lenient_jid(const json_form::Value&);
template base::Result<std::optional<xmpp::Jid>> lenient_jid(const json_form::Value&);
template base::Result<std::optional<MessageSender>> lenient_jid(const json_form::Value&);

// Strictness differs by kind of fault: one item that is not a string discards the whole list with
// an error, while a string that does not parse costs only itself. The order of the remaining JIDs
// is kept.
base::Result<std::vector<xmpp::Jid>> lenient_jids(const json_form::Value& value) {
  if (!value.is_array()) return json_form::type_error("an array of strings", value);
  std::vector<xmpp::Jid> jids;
  for (const auto& item : value) {
    if (!item.is_string()) return json_form::type_error("a string", item);
    if (auto jid = parse_jid<xmpp::Jid>(item.get_ref<const std::string&>())) {
      jids.push_back(std::move(*jid));
    }
  }
  return jids;
}

template <class T>
std::string to_json(const T& record) {
  return json_form::to_text(record);
}

template <class T>
base::Result<T> from_json(std::string_view text) {
  return json_form::from_text<T>(text);
}

// A record not listed below compiles for callers of json.hpp but fails to link. The last
// declaration has no semicolon because each use supplies it.
#define TESSARIN_MODELS_JSON(T)           \
  template std::string to_json(const T&); \
  template base::Result<T> from_json(std::string_view)
TESSARIN_MODELS_JSON(XmppMessage);
TESSARIN_MODELS_JSON(GeoLocation);
TESSARIN_MODELS_JSON(LinkMetadata);
TESSARIN_MODELS_JSON(LiveLocationMeta);
TESSARIN_MODELS_JSON(MessageReader);
TESSARIN_MODELS_JSON(MessageTranslation);
TESSARIN_MODELS_JSON(ExplicitMention);
#undef TESSARIN_MODELS_JSON

}  // namespace tessarin_core::models

namespace tessarin_core::json_form {

// Text that does not parse is an error here, not an absent value, so `{"chat_id":"a@@b"}` fails
// the whole message.
base::Result<models::ChatId> Codec<models::ChatId>::decode(const Value& v, const ReadContext&) {
  if (!v.is_string()) return type_error("a string", v);
  return models::ChatId::from_str(v.get_ref<const std::string&>());
}

Value Codec<std::vector<xmpp::Jid>>::encode(const std::vector<xmpp::Jid>& v) {
  // Starting from an array rather than a default value, which is null, makes an empty list come
  // out as `[]`.
  Value out = Value::array();
  for (const auto& jid : v) out.push_back(jid.str());
  return out;
}

Value Codec<enums::ClientFeedbackActionTarget>::encode(const enums::ClientFeedbackActionTarget& v) {
  Value out = Value::object();
  out.emplace(std::string(enums::variant_name(v.kind)), v.jid);
  return out;
}

base::Result<enums::ClientFeedbackActionTarget> Codec<enums::ClientFeedbackActionTarget>::decode(
    const Value& v, const ReadContext& context) {
  using Kind = enums::ClientFeedbackActionTarget::Kind;
  // For `{"Group":"r@c"}` the pair holds the name `Group` and a pointer to the value `"r@c"`. A
  // plain string such as `"Group"` fails here.
  auto single = decode_single_member(v);
  if (!single) return single.error();
  auto kind = enums::from_variant_name<Kind>(single->first);
  if (!kind) {
    // These names are spelled out by hand for the error, so a new kind has to be added here too.
    return unknown_variant(single->first,
                           {"DirectContact", "Group", "DirectContactDevices", "GroupDevices"});
  }
  // The JID is read as an ordinary string and does not go through `parse_jid`, so malformed text
  // is not dropped here.
  auto jid = Codec<std::string>::decode(*single->second, context);
  if (!jid) return jid.error();
  return enums::ClientFeedbackActionTarget{*kind, std::move(*jid)};
}

// Parsing the text again nests it as JSON: the text `[1,null]` becomes an array in the output, not
// a quoted string. The `false` argument turns off the parser's exceptions.
Value Codec<models::JsonText>::encode(const models::JsonText& v) {
  // The text was written from a JSON value; should it not be one, writing still succeeds.
  return Value::parse(v.text, nullptr, false);
}

base::Result<models::JsonText> Codec<models::JsonText>::decode(const Value& v, const ReadContext&) {
  return models::JsonText{dump(v)};
}

Value Codec<models::MentionTarget>::encode(const models::MentionTarget& v) {
  Value out = Value::object();
  if (const auto* group = std::get_if<models::MentionGroup>(&v.value)) {
    out.emplace("Group", Codec<models::MentionGroup>::encode(*group));
  } else {
    // This branch relies on the variant having just two alternatives. With any other one held,
    // `std::get` would throw, so a third needs its own branch here and in `decode`.
    out.emplace("Individual", Codec<models::MentionTarget::Individual>::encode(
                                  std::get<models::MentionTarget::Individual>(v.value)));
  }
  return out;
}

base::Result<models::MentionTarget> Codec<models::MentionTarget>::decode(
    const Value& v, const ReadContext& context) {
  auto single = decode_single_member(v);
  if (!single) return single.error();
  auto [name, inner] = *single;
  if (name == "Group") {
    auto group = Codec<models::MentionGroup>::decode(*inner, context);
    if (!group) return group.error();
    return models::MentionTarget{*group};
  }
  if (name == "Individual") {
    auto person = Codec<models::MentionTarget::Individual>::decode(*inner, context);
    if (!person) return person.error();
    return models::MentionTarget{std::move(*person)};
  }
  return unknown_variant(name, {"Individual", "Group"});
}

}  // namespace tessarin_core::json_form
