/*
 * Builds the stanzas of a push registration and checks the reply that carries the VAPID key.
 * push_toggle_iq makes both the enable and the disable request, while command_iq wraps the three
 * ad-hoc commands and command_form fills the forms of those that have one. The group-chat filter
 * is added in a second step to an enable request already built. A service address that does not
 * parse comes back as an error, in place of a stanza.
 */
#include "tessarin_proto/managed_client_push.hpp"

#include "xmpp/xep/0060_pubsub.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0004_data_forms.hpp"

namespace tessarin_proto::managed_client {

namespace {

namespace forms = xmpp::xep::data_forms;

constexpr std::string_view kCommandsNs = "http://jabber.org/protocol/commands";
constexpr std::string_view kDiscoInfoNs = "http://jabber.org/protocol/disco#info";

// The push service JID as the given kind of JID (BareJid for enable and disable, Jid for the
// commands).
template <class J>
base::Result<J> push_service_jid() {
  // Parsed on each use, so a badly configured address shows up as the error of whichever builder
  // was called.
  auto jid = J::parse(kPushServiceJid);
  if (!jid) {
    return base::fail("invalid push service JID '" + std::string(kPushServiceJid) +
                      "': " + jid.error().to_string());
  }
  return std::move(*jid);
}

forms::Field text_single(std::string_view var, std::string_view value) {
  return forms::Field{.var = std::string(var),
                      .type = forms::FieldType::TextSingle,
                      .values = {std::string(value)}};
}

// <iq type='set' id=id> with one <name xmlns='urn:xmpp:push:0' jid=service/> child, and the
// node when given.
base::Result<xmpp::Element> push_toggle_iq(std::string id, std::string name,
                                           std::optional<std::string_view> node) {
  auto service = push_service_jid<xmpp::BareJid>();
  if (!service) return service.error();
  xmpp::Element toggle(std::move(name), std::string(kPushNs));
  // The service is named on the child because the iq has no `to`: the request is meant for the
  // account's own server, which has to learn whom to push to.
  toggle.set_attr("jid", service->str());
  // An absent node writes no attribute at all; an empty one would still write node=''.
  if (node) toggle.set_attr("node", std::string(*node));
  return xmpp::make_iq(xmpp::IqType::Set, std::move(id)).append(std::move(toggle));
}

// <iq type='set' to=service> executing the command `node`, with the form when there is one.
base::Result<xmpp::Element> command_iq(std::string id, std::string_view node,
                                       std::optional<forms::DataForm> form) {
  auto service = push_service_jid<xmpp::Jid>();
  if (!service) return service.error();
  xmpp::Element command("command", std::string(kCommandsNs));
  command.set_attr("node", std::string(node));
  command.set_attr("action", "execute");
  // The key command passes no form, and its command element then stays without children.
  if (form) command.append(form->to_element());
  return xmpp::make_iq(xmpp::IqType::Set, std::move(id))
      .set_attr("to", service->str())
      .append(std::move(command));
}

// A submitted form of type `node` with the given text-single fields.
forms::DataForm command_form(std::string_view node, std::vector<forms::Field> fields) {
  // FORM_TYPE comes first and the given fields follow in the caller's order.
  auto form = forms::DataForm::with_form_type(forms::FormType::Submit, std::string(node));
  for (auto& field : fields) form.fields.push_back(std::move(field));
  return form;
}

// An uncompressed P-256 point is 0x04 followed by two 32-byte coordinates, 65 bytes in all, or 87
// characters of unpadded base64url. The size is tested before the first byte is read, so an empty
// text cannot index past its end.
bool is_vapid_public_key(std::string_view text) {
  auto bytes = base::base64::decode_url_unpadded(text);
  return bytes && bytes->size() == 65 && static_cast<unsigned char>((*bytes)[0]) == 0x04;
}

}  // namespace

base::Result<xmpp::Element> build_enable_iq(std::string id, std::string_view node,
                                            std::string_view push_module) {
  auto iq = push_toggle_iq(std::move(id), "enable", node);
  if (!iq) return iq;
  auto form = forms::DataForm::with_form_type(forms::FormType::Submit,
                                              std::string(xmpp::xep::pubsub::kPublishOptions));
  form.fields.push_back(text_single("pushModule", push_module));
  // The lookup finds its element because push_toggle_iq has just appended `enable` in this
  // namespace.
  iq->child("enable", kPushNs)->append(form.to_element());
  return iq;
}

base::Result<void> append_groupchat_filter(xmpp::Element& iq,
                                           const std::vector<GroupchatFilterRule>& rules) {
  // Both checks come before the first change, and the filter is built apart and appended whole at
  // the end, so a failure leaves the request as it was.
  if (xmpp::iq_type(iq) != xmpp::IqType::Set) {
    return base::fail("enable iq was not a type='set' iq");
  }
  xmpp::Element* enable = iq.child("enable", kPushNs);
  if (!enable) return base::fail("enable iq has no <enable/> element");
  xmpp::Element groupchat("groupchat", std::string(kGroupchatFilterNs));
  // An empty rule list still gives an empty <groupchat/>. Rooms are written in the order given and
  // duplicates are not merged; a second call would append a second filter.
  for (const auto& rule : rules) {
    groupchat.append(xmpp::Element("room", std::string(kGroupchatFilterNs))
                         .set_attr("jid", rule.room_jid)
                         .set_attr("allow", rule.never ? "never" : "mentioned")
                         .set_attr("nick", rule.nick));
  }
  enable->append(std::move(groupchat));
  return base::ok();
}

base::Result<xmpp::Element> build_disable_iq(std::string id, std::optional<std::string_view> node) {
  return push_toggle_iq(std::move(id), "disable", node);
}

base::Result<xmpp::Element> build_push_validation_iq(std::string id, std::string_view challenge) {
  return command_iq(std::move(id), kValidateNode,
                    command_form(kValidateNode, {text_single("challenge", challenge)}));
}

base::Result<xmpp::Element> build_push_challenge_request_iq(std::string id, std::string_view module,
                                                            std::string_view token) {
  return command_iq(
      std::move(id), kChallengeNode,
      command_form(kChallengeNode, {text_single("module", module), text_single("token", token)}));
}

base::Result<xmpp::Element> build_push_vapid_key_iq(std::string id) {
  return command_iq(std::move(id), kVapidKeyNode, std::nullopt);
}

base::Result<std::string> parse_push_vapid_key_result(const xmpp::Element& command) {
  auto children = command.children();
  const auto child_count = std::distance(children.begin(), children.end());
  // Requiring exactly one child also guarantees that children.first() below has an element to
  // give. A <note/> beside the form therefore refuses the reply.
  if (!command.is("command", kCommandsNs) || command.attr("node") != kVapidKeyNode ||
      command.attr("status") != "completed" || child_count != 1) {
    return base::fail("malformed VAPID key command result");
  }
  auto form = forms::DataForm::parse(*children.first());
  if (!form) return base::fail("malformed VAPID key form: " + form.error().to_string());
  // Any other field, including one without a var, makes the form malformed rather than being
  // skipped.
  const bool only_known_fields = std::ranges::all_of(form->fields, [](const forms::Field& f) {
    return f.var == forms::kFormTypeVar || f.var == "vapid";
  });
  if (form->type != forms::FormType::Result || form->form_type() != kVapidKeyNode ||
      !only_known_fields) {
    return base::fail("malformed VAPID key form");
  }
  // field("vapid") hands back a single field, so a duplicate shows only in this count. The count
  // is also tested first below, which keeps the pointer from being followed when there is no such
  // field.
  const auto vapid_fields =
      std::ranges::count_if(form->fields, [](const forms::Field& f) { return f.var == "vapid"; });
  const forms::Field* vapid = form->field("vapid");
  if (vapid_fields != 1 || vapid->values.size() != 1) {
    return base::fail("missing VAPID public key");
  }
  if (!is_vapid_public_key(vapid->values.front())) return base::fail("invalid VAPID public key");
  return vapid->values.front();
}

std::optional<xmpp::Element> build_disco_request(std::string_view target, std::string id) {
  auto jid = xmpp::Jid::parse(target);
  if (!jid) return std::nullopt;
  // `to` gets the text of the parsed JID, not the caller's raw input.
  return xmpp::make_iq(xmpp::IqType::Get, std::move(id))
      .set_attr("to", jid->str())
      .append(xmpp::Element("query", std::string(kDiscoInfoNs)));
}

}  // namespace tessarin_proto::managed_client
