/*
 * Translates between the own read positions and the pubsub stanzas that synchronise them. The
 * chat's JID serves as item id, so parse_mds_item gets back as chat_id what build_mds_publish
 * wrote as `chat`.
 */
#include "tessarin_proto/engine/markers_mds.hpp"

#include "xmpp/stanza.hpp"
#include "xmpp/xep/0004_data_forms.hpp"
#include "xmpp/xep/0060_pubsub.hpp"
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"
#include "xmpp/xep/0490_message_displayed_synchronization.hpp"

namespace tessarin_proto::engine::markers {

std::optional<MdsRef> parse_mds_item(std::optional<std::string_view> item_id,
                                     const xmpp::Element* payload) {
  // The null check must come before is(), which dereferences the payload.
  if (!item_id || item_id->empty() || !payload || !payload->is("displayed", xmpp::xep::mds::kNs)) {
    return std::nullopt;
  }
  const auto* stanza_id = payload->child("stanza-id", xmpp::xep::sid::kNs);
  auto id = stanza_id ? stanza_id->attr("id") : std::nullopt;
  // Covers a missing stanza-id child, a missing id attribute and an empty one alike.
  if (!id || id->empty()) return std::nullopt;
  return MdsRef{std::string(*item_id), std::string(*id)};
}

std::optional<xmpp::Element> build_mds_publish(std::string iq_id, std::string_view chat,
                                               std::string_view stanza_id, std::string_view by) {
  namespace forms = xmpp::xep::data_forms;
  namespace pubsub = xmpp::xep::pubsub;
  auto archive = xmpp::Jid::parse(by);
  if (!archive) return std::nullopt;
  // Takes over the parsed JID, so `archive` must not be read after this line.
  xmpp::xep::mds::Displayed displayed{{std::string(stanza_id), std::move(*archive)}};
  auto options = forms::DataForm::with_form_type(forms::FormType::Submit,
                                                 std::string(pubsub::kPublishOptions));
  // The node holds one item per chat. With a limit of one item, publishing the position of a
  // second chat would push out that of the first, hence "max".
  for (auto [var, value] :
       {std::pair{"pubsub#persist_items", "true"}, std::pair{"pubsub#max_items", "max"},
        std::pair{"pubsub#send_last_published_item", "never"},
        std::pair{"pubsub#access_model", "whitelist"}}) {
    options.fields.push_back(
        forms::Field{.var = var, .type = forms::FieldType::TextSingle, .values = {value}});
  }
  return xmpp::make_iq(xmpp::IqType::Set, std::move(iq_id))
      .append(pubsub::publish(xmpp::xep::mds::kNode, chat, displayed.to_element(), options));
}

xmpp::Element build_mds_fetch(std::string iq_id) {
  return xmpp::make_iq(xmpp::IqType::Get, std::move(iq_id))
      .append(xmpp::xep::pubsub::items_request(xmpp::xep::mds::kNode));
}

}  // namespace tessarin_proto::engine::markers
