// Publishing to the account's own nodes with publish options that ask for persistent, open
// items, and bringing a node whose configuration refuses them to those values.

#include "base/log.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "xmpp/xep/0004_data_forms.hpp"

namespace tessarin_crypto::omemo::manager {

// Makes at most two publish attempts. Only an error that is_precondition_not_met accepts leads to
// reconfiguring and a second attempt; any other error goes straight back to the caller. When the
// second attempt fails, the caller gets that attempt's error, not the one from reconfiguring.
rt::Task<base::Result<void>> OmemoManager::publish_open(std::string node,
                                                        std::optional<std::string> item_id,
                                                        xmpp::Element payload,
                                                        bool include_max_items) {
  // item_id and payload are passed without a move because the retry below sends them again; only
  // that last use may move them.
  auto first = transport_->iq(std::nullopt, wrap_publish(node, item_id, payload, include_max_items),
                              IqKind::Set);
  auto published = co_await std::move(first);
  if (published) co_return base::ok();
  if (!is_precondition_not_met(published.error())) co_return std::move(published.error());
  base::log::info(kManagerLogTarget,
                  "OMEMO pubsub node {} refused our publish options; reconfiguring", node);
  auto configuring = configure_node_open(node, include_max_items);
  auto configured = co_await std::move(configuring);
  // A failed reconfiguration is logged but does not end the call. The publish is still retried, so
  // the server's answer to the publish decides the result.
  if (!configured) {
    base::log::warn(kManagerLogTarget, "OMEMO pubsub node {} reconfigure failed: {}", node,
                    configured.error().to_string());
  }
  auto second = transport_->iq(
      std::nullopt, wrap_publish(node, std::move(item_id), std::move(payload), include_max_items),
      IqKind::Set);
  auto republished = co_await std::move(second);
  if (!republished) co_return std::move(republished.error());
  co_return base::ok();
}

// Reads the owner's configuration form, edits it in place and sends the whole form back. Only
// fields the server's form already holds are edited; a wanted option missing from the form is not
// added and raises no error.
rt::Task<base::Result<void>> OmemoManager::configure_node_open(std::string node,
                                                               bool include_max_items) {
  namespace forms = xmpp::xep::data_forms;
  // Builds both requests: without a form it is the query, with one the submission. It captures
  // node by reference, which holds across the awaits because both live in this coroutine's frame.
  auto owner_request = [&node](std::optional<forms::DataForm> form) {
    xmpp::Element configure("configure", std::string(kPubsubOwnerNs));
    configure.set_attr("node", node);
    if (form) configure.append(form->to_element());
    xmpp::Element pubsub("pubsub", std::string(kPubsubOwnerNs));
    pubsub.append(std::move(configure));
    return pubsub;
  };
  auto asking = transport_->iq(std::nullopt, owner_request(std::nullopt), IqKind::Get);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::move(answer.error());
  // A request can succeed and still carry no payload, so the optional needs its own check after
  // the error check.
  if (!*answer) co_return base::fail("missing PubSub node configuration");
  const xmpp::Element& response = **answer;
  if (!response.is("pubsub", kPubsubOwnerNs)) {
    co_return base::fail("unexpected PubSub owner payload <" + response.name() + "> in " +
                         response.ns());
  }
  // configure and x point into answer, so answer must stay unmoved until the form has been parsed.
  const xmpp::Element* configure = response.child("configure", kPubsubOwnerNs);
  const xmpp::Element* x = configure ? configure->child("x", forms::kNs) : nullptr;
  if (x == nullptr) co_return base::fail("missing PubSub node configuration form");
  auto form = forms::DataForm::parse(*x);
  if (!form) co_return std::move(form.error());

  std::vector<std::pair<std::string_view, std::string_view>> wanted = {
      {"pubsub#access_model", "open"}, {"pubsub#persist_items", "true"}};
  if (include_max_items) wanted.emplace_back("pubsub#max_items", "max");
  bool changed = false;
  for (auto& field : form->fields) {
    for (const auto& [var, value] : wanted) {
      // The comparison is between optionals, so a field without a var matches no wanted entry and
      // is left alone.
      if (field.var != std::optional<std::string>(std::string(var))) continue;
      // Values are compared as text. A persist_items field holding "1" is not equal to "true", so
      // it is rewritten and counts as a change. A field with no value or with several is replaced
      // by the single wanted one.
      if (field.values.size() == 1 && field.values.front() == value) continue;
      field.values = {std::string(value)};
      changed = true;
    }
  }
  if (!changed) co_return base::ok();
  // XEP-0004 requires a filled-in form to go back with type submit. The fields not edited above
  // are returned as they were parsed.
  form->type = forms::FormType::Submit;
  auto submitting = transport_->iq(std::nullopt, owner_request(std::move(*form)), IqKind::Set);
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return std::move(submitted.error());
  co_return base::ok();
}

}  // namespace tessarin_crypto::omemo::manager
