#pragma once

// For the tests of the presence, roster, blocking and provider commands: a stand-in session
// that handles the session messages they send, records each in a SessionScript (its name, then
// its JID or flag), waits while the script holds it and answers the scripted response.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_session/actor/messages/contacts.hpp"
#include "tessarin_session/actor/messages/provider.hpp"

namespace tessarin_app::commands::test_support {

// What the stand-in answers beside the scripted responses.
struct ContactsAnswers {
  session_messages::EntityClass entity_class;
  // Given out only while the scripted GetBlockList response is a success; a failing one is
  // answered instead of the list.
  std::vector<std::string> block_list;
  tessarin_core::models::ProviderFeatureSupport features;
  tessarin_core::models::PushPreconditionResult push;
  tessarin_core::models::ServerInfoSummary server_info;
};

// The typed answers are fixed when the actor is built, while responses and holds are read from the
// script during each request, so a test can change those between two requests.
class ContactsStandIn : public rt::Actor<ContactsStandIn> {
 public:
  using Response = session_messages::SimpleResponse;

  ContactsStandIn(std::shared_ptr<SessionScript> script, ContactsAnswers answers)
      : script_(std::move(script)), answers_(std::move(answers)) {}

  rt::Task<Response> handle(session_messages::SendPresence m, Context&) {
    // The flag is noted as text that wait_for can match: available = false gives the entry
    // "SendPresence false".
    co_return co_await request("SendPresence", m.available ? "true" : "false");
  }
  rt::Task<Response> handle(session_messages::SetClientState m, Context&) {
    co_return co_await request("SetClientState", m.active ? "true" : "false");
  }
  rt::Task<Response> handle(session_messages::SetSelfPresence m, Context&) {
    co_return co_await request("SetSelfPresence", m.status);
  }
  rt::Task<Response> handle(session_messages::SendAttention m, Context&) {
    co_return co_await request("SendAttention", m.jid);
  }
  rt::Task<Response> handle(session_messages::SubscribePresence m, Context&) {
    // The space before the nick is noted even when the nick is empty, so the entry for a@x without
    // one is "SubscribePresence a@x " with the space at its end.
    co_return co_await request("SubscribePresence", m.jid.str() + " " + m.nick);
  }
  rt::Task<Response> handle(session_messages::AddRosterContact m, Context&) {
    co_return co_await request("AddRosterContact", m.jid);
  }
  rt::Task<Response> handle(session_messages::UnsubscribePresence m, Context&) {
    co_return co_await request("UnsubscribePresence", m.jid);
  }
  rt::Task<Response> handle(session_messages::RemoveContact m, Context&) {
    co_return co_await request("RemoveContact", m.jid);
  }
  rt::Task<Response> handle(session_messages::SetContactName m, Context&) {
    // Only the JID is noted; a test cannot check anything else in this message through the script.
    co_return co_await request("SetContactName", m.jid);
  }
  rt::Task<Response> handle(session_messages::ApproveSubscription m, Context&) {
    co_return co_await request("ApproveSubscription", m.jid);
  }
  rt::Task<Response> handle(session_messages::DeclineSubscription m, Context&) {
    co_return co_await request("DeclineSubscription", m.jid);
  }
  rt::Task<session_messages::EntityClass> handle(session_messages::ClassifyEntity m, Context&) {
    (void)co_await request("ClassifyEntity", m.jid);
    // A failure scripted for ClassifyEntity has no effect here: the response is dropped and this
    // value is returned either way.
    co_return answers_.entity_class;
  }
  rt::Task<Response> handle(session_messages::BlockJid m, Context&) {
    co_return co_await request("BlockJid", m.jid);
  }
  rt::Task<Response> handle(session_messages::UnblockJid m, Context&) {
    co_return co_await request("UnblockJid", m.jid);
  }
  rt::Task<base::Result<std::vector<std::string>>> handle(session_messages::GetBlockList,
                                                          Context&) {
    Response answer = co_await request("GetBlockList", "");
    // This reply type can carry an error, so a scripted failure becomes a failed Result with the
    // response's message as its text.
    if (!answer.success) co_return base::fail(answer.message);
    co_return answers_.block_list;
  }
  rt::Task<tessarin_core::models::ProviderFeatureSupport> handle(
      session_messages::RequestProviderFeatureSupport, Context&) {
    (void)co_await request("RequestProviderFeatureSupport", "");
    co_return answers_.features;
  }
  rt::Task<tessarin_core::models::PushPreconditionResult> handle(
      session_messages::RequestPushPreconditions, Context&) {
    (void)co_await request("RequestPushPreconditions", "");
    co_return answers_.push;
  }
  rt::Task<tessarin_core::models::ServerInfoSummary> handle(session_messages::RequestServerInfo,
                                                            Context&) {
    (void)co_await request("RequestServerInfo", "");
    co_return answers_.server_info;
  }

 private:
  // The entry is noted before the hold, so a test that has seen it knows that the request has
  // arrived, and with a hold set that it is still unanswered. Holds and answers go by the bare
  // name: BlockJid for a@x is noted as "BlockJid a@x", yet a hold on "BlockJid" stops it for any
  // JID. Both strings are taken by value because they must outlive the suspension.
  rt::Task<Response> request(std::string name, std::string detail) {
    script_->note(detail.empty() ? name : name + " " + detail);
    if (auto release = script_->held(name)) co_await release->notified();
    // Looked up after the wait, so an answer scripted while the request is held is the one
    // returned.
    co_return script_->answer_of(name);
  }

  std::shared_ptr<SessionScript> script_;
  ContactsAnswers answers_;
};

// The command harness with the stand-in as its session, on a thread of its own.
class ContactsHarness : public CommandHarness {
 public:
  // The base class is complete before this initializer runs, so script_ptr() may be called, and
  // session_thread_ is declared ahead of session_, so its executor exists when the actor starts on
  // it.
  explicit ContactsHarness(ContactsAnswers answers = {})
      : session_(rt::start<ContactsStandIn>(session_thread_.executor(), script_ptr(),
                                            std::move(answers))) {
    post(messages::SetXmppActor{XmppLink::of(session_)});
  }

  // Waits until the stand-in has received `count` messages; false when it never does.
  bool received_at_least(std::size_t count) {
    return rt::test_support::eventually([&] { return script().received().size() >= count; });
  }
  // The active account, as the profile store or the session's connect sets it.
  void set_account(std::string account) {
    on_actor([account = std::move(account)](CommandActor& a) mutable {
      a.account = std::move(account);
      a.account_from_session = true;
    });
  }
  // What the background detach does to the requests still waiting.
  void cancel_requests() {
    on_actor([](CommandActor& a) { a.request_cancel.cancel(); });
  }

 private:
  std::shared_ptr<SessionScript> script_ptr() {
    // Built with the aliasing constructor from an empty owner: the pointer is not null but owns
    // nothing, so it must not be used after the harness is gone. The members of this class are
    // destroyed before the base that keeps the script.
    return std::shared_ptr<SessionScript>(std::shared_ptr<void>(), &script());
  }

  // Must stay above session_: members are built in this order and destroyed in reverse, so the
  // address goes before its thread.
  rt::Arbiter session_thread_{"app-test-contacts"};
  rt::Addr<ContactsStandIn> session_;
};

}  // namespace tessarin_app::commands::test_support
