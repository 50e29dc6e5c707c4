#pragma once

// For tests of the send flow: a stand-in for the session's send side that records what the
// flow hands back, and a scripted OMEMO side whose sealing runs a test's hook.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tessarin_proto/ops/send.hpp"
#include "xmpp/ns.hpp"

namespace tessarin_proto::ops::send::test_support {

class StandInSendActor : public SendActor {
 public:
  void requeue_pending_send(SendMessageCommand command) override {
    requeued.push_back(command.local_id.str());
  }
  rt::Task<SendOutcome> send_media(std::string own_nick, SendMessageCommand command) override {
    media.push_back(own_nick + "|" + command.local_id.str());
    co_return media_outcome;
  }

  std::vector<std::string> requeued;
  // "nick|local id" per media send.
  std::vector<std::string> media;
  SendOutcome media_outcome = SendOutcome::Sent;
};

// Seals nothing unless a hook says otherwise; a fastened translation loses its bodies and
// gains an empty OMEMO 2 element. Errors with the message "no eligible devices" count as
// blocking every device.
class ScriptedOmemo : public OmemoContext {
 public:
  using Seal = std::function<rt::Task<base::Result<SealedStanza>>(xmpp::Element)>;

  rt::Task<base::Result<SealedStanza>> maybe_encrypt_stanza(xmpp::Element stanza,
                                                            const SendMessageCommand&) override {
    if (seal) co_return co_await seal(std::move(stanza));
    co_return SealedStanza{std::move(stanza), {}};
  }
  rt::Task<base::Result<SealedStanza>> encrypt_fastened_translation(
      xmpp::Element stanza, const SendMessageCommand&, std::string target_id) override {
    fastened_targets.push_back(target_id);
    std::erase_if(stanza.nodes(), [](const xmpp::Node& node) {
      return node.element() && node.element()->is("body", xmpp::ns::kClient);
    });
    co_return SealedStanza{std::move(stanza).append(xmpp::Element("encrypted", "urn:xmpp:omemo:2")),
                           {}};
  }
  bool no_eligible_devices(const base::Error& error) const override {
    return error.message() == "no eligible devices";
  }
  rt::Task<void> publish_omitted_feedback(const SendMessageCommand&,
                                          std::vector<OmittedDevice> omitted) override {
    omitted_notices += omitted.size();
    co_return;
  }
  rt::Task<base::Result<void>> persist_client_feedback(
      tessarin_core::models::ClientFeedback notice) override {
    notices.push_back(notice.id);
    co_return base::ok();
  }
  rt::Task<base::Result<std::size_t>> known_devices(tessarin_core::models::ChatId) override {
    co_return devices;
  }

  Seal seal;
  std::vector<std::string> notices;
  std::vector<std::string> fastened_targets;
  std::size_t omitted_notices = 0;
  std::size_t devices = 0;
};

}  // namespace tessarin_proto::ops::send::test_support
