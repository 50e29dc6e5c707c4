/*
 * Puts outgoing work on the connection owner's queue and turns stanza errors into text. Each
 * sending method wraps its argument in one kind of OutboundItem and hands it to queue, the one
 * place where a failed send becomes an error. The free function debug_string makes the text that
 * both string methods of IqStanzaError put their own prefix to.
 */
#include "tessarin_proto/transport.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace tessarin_proto::transport {

namespace {

constexpr std::string_view kLogTarget = "tessarin_proto::transport";

// The text x gives Some("x") and a missing one gives None. The ? format adds the quotes and
// escapes line breaks, so the result stays on one line.
std::string quoted_or_none(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : "None";
}

}  // namespace

std::pair<XmppSender, rt::mpsc::Receiver<OutboundItem>> XmppSender::channel() {
  auto [sender, receiver] = rt::mpsc::unbounded_channel<OutboundItem>();
  return {XmppSender(std::move(sender)), std::move(receiver)};
}

// Stanza bodies, push tokens and keys must never reach the log, so the stanza stays out of
// these lines.
base::Result<void> XmppSender::send_stanza(xmpp::Element stanza) const {
  base::log::debug(kLogTarget, "outbound stanza queued: raw=<redacted>");
  return queue({OutboundItem::Stanza{std::move(stanza), std::nullopt}});
}

base::Result<void> XmppSender::send_tracked_stanza(xmpp::Element stanza,
                                                   TrackedSend tracked) const {
  base::log::debug(kLogTarget, "outbound tracked stanza queued: raw=<redacted>");
  return queue({OutboundItem::Stanza{std::move(stanza), std::move(tracked)}});
}

base::Result<void> XmppSender::send_nonza(xmpp::Element element) const {
  return queue({OutboundItem::Nonza{std::move(element)}});
}

base::Result<void> XmppSender::detach() const {
  return queue({OutboundItem::Detach{}});
}

base::Result<void> XmppSender::logout() const {
  return queue({OutboundItem::Logout{}});
}

base::Result<void> XmppSender::persist_sm(PersistSmReply reply) const {
  return queue({OutboundItem::PersistSm{std::move(reply)}});
}

base::Result<void> XmppSender::queue(OutboundItem item) const {
  if (!queue_.send(std::move(item))) return base::fail(std::string(kOwnerTaskGone));
  return base::ok();
}

std::string debug_string(const xmpp::StanzaError& error) {
  std::string texts;
  for (const auto& [lang, text] : error.texts) {
    // The separator is written before each entry but the first, when texts is still empty. An
    // entry reads "en": "hello".
    texts += fmt::format("{}{:?}: {:?}", texts.empty() ? "" : ", ", lang, text);
  }
  // Doubled braces print as single ones, so the texts appear inside a pair of braces, which is
  // left empty when there are none.
  return fmt::format(
      "StanzaError {{ type: {}, condition: {}, new_address: {:?}, texts: {{{}}}, by: {}, "
      "app_condition: {} }}",
      xmpp::type_name(error.type), xmpp::condition_name(error.condition), error.new_address, texts,
      quoted_or_none(error.by),
      quoted_or_none(error.app_condition
                         ? std::optional<std::string>(error.app_condition->to_string())
                         : std::nullopt));
}

std::string IqStanzaError::to_string() const {
  // The namespace must be named: inside the class, the member debug_string, which takes no
  // argument, hides the free function.
  return "iq error: " + transport::debug_string(error);
}

std::string IqStanzaError::debug_string() const {
  return "IqStanzaError(" + transport::debug_string(error) + ")";
}

}  // namespace tessarin_proto::transport
