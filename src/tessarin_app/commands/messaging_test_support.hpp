#pragma once

// For the messaging commands' tests: a stand-in session that records the message commands it
// gets (the sends whole) and answers them as the test scripts it, and the command harness
// wired to it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_session/actor/messages/facade.hpp"

namespace tessarin_app::commands::test_support {

// What the stand-in got beyond the names the script notes, and the upload service it offers.
struct MessagingRecord {
  std::mutex mutex;
  std::vector<tessarin_core::controller::SendMessageCommand> sends;
  std::vector<session_messages::SendReaction> reactions;
  std::vector<session_messages::MarkDisplayed> markers;
  // None: the discovery fails.
  std::optional<tessarin_proto::ops::upload::UploadService> upload_service;

  template <class T>
  std::vector<T> copy(const std::vector<T>& items) {
    std::lock_guard lock(mutex);
    return items;
  }
};

class MessagingStandIn : public rt::Actor<MessagingStandIn> {
 public:
  MessagingStandIn(std::shared_ptr<SessionScript> script, std::shared_ptr<MessagingRecord> record)
      : script_(std::move(script)), record_(std::move(record)) {}

  rt::Task<session_messages::SimpleResponse> handle(session_messages::SendMessage m, Context&) {
    {
      // The inner block releases the lock before the co_await. Otherwise a held command would keep
      // the mutex locked while suspended, and a test calling copy() would block.
      std::lock_guard lock(record_->mutex);
      record_->sends.push_back(m.command);
    }
    co_return co_await request("SendMessage", m.command.local_id.str());
  }
  rt::Task<session_messages::DiscoverHttpUploadService::Reply> handle(
      session_messages::DiscoverHttpUploadService, Context&) {
    (void)co_await request("DiscoverHttpUploadService", "");
    // Read only after the wait, so a service set while the command is held still counts. The
    // scripted answer is discarded: `upload_service` alone decides the outcome.
    std::lock_guard lock(record_->mutex);
    if (!record_->upload_service) co_return base::fail("no upload service");
    co_return *record_->upload_service;
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::EditTextMessage m, Context&) {
    co_return co_await request("EditTextMessage", m.message_id + " " + m.text);
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::RetractMessage m, Context&) {
    co_return co_await request("RetractMessage", m.message_id + (m.is_group ? " group" : ""));
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::ModerateMessage m, Context&) {
    co_return co_await request("ModerateMessage", m.message_id + " " + m.reason.value_or("-"));
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::SendReaction m, Context&) {
    {
      std::lock_guard lock(record_->mutex);
      record_->reactions.push_back(m);
    }
    co_return co_await request("SendReaction", m.target);
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::MarkDisplayed m, Context&) {
    {
      std::lock_guard lock(record_->mutex);
      record_->markers.push_back(m);
    }
    co_return co_await request("MarkDisplayed", m.chat.str() + " " + m.message_id);
  }
  void handle(session_messages::RetrySends, Context&) { script_->note("RetrySends"); }
  void handle(session_messages::SuspendReconnect m, Context&) {
    script_->note(m.force ? "SuspendReconnect force" : "SuspendReconnect");
  }

 private:
  // Name "SendMessage" with detail "m1" is noted as "SendMessage m1", but holds and answers are
  // looked up by the name alone. The note precedes the wait, so a test can see that a held command
  // has arrived.
  rt::Task<session_messages::SimpleResponse> request(std::string name, std::string detail) {
    script_->note(detail.empty() ? name : name + " " + detail);
    if (auto release = script_->held(name)) co_await release->notified();
    co_return script_->answer_of(name);
  }

  std::shared_ptr<SessionScript> script_;
  std::shared_ptr<MessagingRecord> record_;
};

// The command harness; with_messaging_session() gives it the stand-in.
class MessagingHarness : public CommandHarness {
 public:
  void with_messaging_session() {
    session_ = rt::start<MessagingStandIn>(session_thread_.executor(), script_ptr(), record_);
    post(messages::SetXmppActor{XmppLink::of(*session_)});
  }
  MessagingRecord& record() { return *record_; }
  // The active account, as the session's connect sets it.
  void set_account(std::string account) {
    on_actor([account = std::move(account)](CommandActor& a) mutable {
      a.account = std::move(account);
      a.account_from_session = true;
    });
  }
  // The names of the events published so far that are among `names`, in order.
  std::vector<std::string> events_among(const std::vector<std::string>& names) const {
    // Repeats are kept: published A, B, A with `names` holding only A gives A, A.
    std::vector<std::string> found;
    for (const std::string& name : events().names()) {
      if (std::find(names.begin(), names.end(), name) != names.end()) found.push_back(name);
    }
    return found;
  }

 private:
  std::shared_ptr<SessionScript> script_ptr() {
    return std::shared_ptr<SessionScript>(std::shared_ptr<void>(), &script());
  }

  std::shared_ptr<MessagingRecord> record_ = std::make_shared<MessagingRecord>();
  rt::Arbiter session_thread_{"app-test-messaging"};
  std::optional<rt::Addr<MessagingStandIn>> session_;
};

}  // namespace tessarin_app::commands::test_support
