#include "command_stand_in.hpp"

#include <algorithm>

#include "rt/arbiter.hpp"

namespace tessarin_test::chatview {

void StandInState::add(std::string line) {
  std::lock_guard lock(mutex);
  journal.push_back(std::move(line));
}

std::vector<std::string> StandInState::lines() {
  std::lock_guard lock(mutex);
  return journal;
}

std::vector<std::string> StandInState::lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

rt::Task<void> CommandStandIn::maybe_hold() {
  if (state_->hold) co_await state_->release.notified();
}

void CommandStandIn::handle(messages::SendMessageRequested m, Context&) {
  state_->add("SendMessageRequested " + m.command.chat_id.str() + " " + m.command.local_id.str() +
              " " + std::string(m.command.content.text()));
}

void CommandStandIn::handle(messages::ReplayJingleFileRequested m, Context&) {
  state_->add("ReplayJingleFileRequested " + m.chat_id.str());
}

rt::Task<base::Result<messages::HistoryPageResult>> CommandStandIn::handle(
    messages::RequestChatHistory m, Context&) {
  state_->add("RequestChatHistory " + m.chat.str() + " " + std::to_string(m.limit) + " " +
              std::string(messages::debug_name(m.kind)));
  co_await maybe_hold();
  state_->add("answered RequestChatHistory");
  co_return state_->page;
}

rt::Task<base::Result<messages::HistoryRows>> CommandStandIn::handle(
    messages::RequestHistoryWindow m, Context&) {
  state_->add("RequestHistoryWindow " + m.chat.str() + " " + m.target.value_or("-") + " " +
              std::to_string(m.limit));
  co_await maybe_hold();
  co_return state_->window;
}

rt::Task<base::Result<messages::HistoryRows>> CommandStandIn::handle(
    messages::RequestNewerHistory m, Context&) {
  state_->add("RequestNewerHistory " + m.chat.str() + " " + std::to_string(m.limit));
  co_await maybe_hold();
  co_return state_->window;
}

base::Result<std::optional<messages::ReplyContextBody>> CommandStandIn::handle(
    messages::RequestReplyBodyFromHistory m, Context&) {
  state_->add("RequestReplyBodyFromHistory " + m.target_id);
  return std::optional<messages::ReplyContextBody>();
}

void CommandStandIn::handle(messages::RefreshChatTail m, Context&) {
  state_->add("RefreshChatTail " + m.chat.str() + " " +
              (m.after ? std::to_string(*m.after) : std::string("-")));
}

tessarin_core::controller::SimpleResponse CommandStandIn::handle(
    tessarin_session::actor::messages::SetChatState m, Context&) {
  state_->add("SetChatState " + m.chat + " " +
              std::string(xmpp::xep::chat_states::state_name(m.state)));
  return {};
}

namespace {

template <class... M>
void link_every(tessarin::gui::chat_view::RecipientsOf<M...>& links,
                const rt::Addr<CommandStandIn>& address) {
  ((links.template get<M>() = address.template recipient<M>()), ...);
}

}  // namespace

tessarin::gui::chat_view::CommandLinks StandIn::links() const {
  tessarin::gui::chat_view::CommandLinks links;
  link_every(links, address);
  return links;
}

StandIn start_stand_in() {
  // Never destroyed: the stand-ins answer until the end of the process.
  static rt::Arbiter* thread = new rt::Arbiter("command-stand-in");
  auto state = std::make_shared<StandInState>();
  return {state, rt::start<CommandStandIn>(thread->executor(), state)};
}

}  // namespace tessarin_test::chatview
