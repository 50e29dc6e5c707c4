/*
 * Answers chat commands in place of the real handlers: each handler first writes a journal line,
 * then replies with a fixed value or with one the test put in the shared state. Messages arrive
 * through the recipients that StandIn::links() hands out, all leading to one actor, while the test
 * reads the journal and sets the answers through the same StandInState. The mutex in that state
 * guards the journal and the plain answers. History answers and draft saves can also be suspended
 * on the release notification, so a test can look at the time between request and answer.
 */
#include "command_stand_in.hpp"

#include <algorithm>

#include "rt/arbiter.hpp"

namespace tessarin_test::chatview {

// Takes the mutex itself, and std::mutex is not recursive, so a handler must call this before it
// locks the state for its answer; the other order would deadlock.
void StandInState::add(std::string line) {
  std::lock_guard lock(mutex);
  journal.push_back(std::move(line));
}

// The copy is made before the lock is released, so the caller can walk it while the actor goes on
// appending.
std::vector<std::string> StandInState::lines() {
  std::lock_guard lock(mutex);
  return journal;
}

// Works on the copy from lines(), so moving strings out of it leaves the journal intact, and no
// lock is needed here. The match is on plain text: "RequestChat" finds RequestChatHistory as well
// as RequestChatDraft lines, and an empty prefix finds every line.
std::vector<std::string> StandInState::lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

// The flag is read once, on entry. Clearing it later lets new requests through but does not wake
// an answer that is already waiting; that one still needs a notification.
rt::Task<void> CommandStandIn::maybe_hold() {
  if (state_->hold) co_await state_->release.notified();
}

// The journal line is built before the message is moved into sends, as its fields can't be relied
// on after the move. The two are stored under separate locks, the line first.
void CommandStandIn::handle(messages::SendMessageRequested m, Context&) {
  state_->add("SendMessageRequested " + m.command.chat_id.str() + " " + m.command.local_id.str() +
              " " + std::string(m.command.content.text()));
  std::lock_guard lock(state_->mutex);
  state_->sends.push_back(std::move(m));
}

void CommandStandIn::handle(messages::ReplayJingleFileRequested m, Context&) {
  state_->add("ReplayJingleFileRequested " + m.chat_id.str());
}

// Writes one line on arrival and another after the hold, so a test can tell a request that is
// still waiting from one let through. The page is read after the wait, so the answer is the page
// as it stands on release, not as it stood when the request came.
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

// Answers from the same window field as RequestHistoryWindow, so a test that uses both requests
// must change the field between them to get different rows.
rt::Task<base::Result<messages::HistoryRows>> CommandStandIn::handle(
    messages::RequestNewerHistory m, Context&) {
  state_->add("RequestNewerHistory " + m.chat.str() + " " + std::to_string(m.limit));
  co_await maybe_hold();
  co_return state_->window;
}

// The result is a success that holds an empty optional: the lookup worked and found no body, which
// differs from a failed lookup.
base::Result<std::optional<messages::ReplyContextBody>> CommandStandIn::handle(
    messages::RequestReplyBodyFromHistory m, Context&) {
  state_->add("RequestReplyBodyFromHistory " + m.target_id);
  return std::optional<messages::ReplyContextBody>();
}

// A present value of zero is written as "0" and an absent one as "-", so the two stay distinct in
// the journal.
void CommandStandIn::handle(messages::RefreshChatTail m, Context&) {
  state_->add("RefreshChatTail " + m.chat.str() + " " +
              (m.after ? std::to_string(*m.after) : std::string("-")));
}

void CommandStandIn::handle(messages::ChatOpenedRequested m, Context&) {
  state_->add("ChatOpenedRequested " + m.chat_id.str());
}

void CommandStandIn::handle(messages::ChatClosedRequested m, Context&) {
  state_->add("ChatClosedRequested " + m.chat_id.str());
}

tessarin_core::models::KnownJidsPayload CommandStandIn::handle(messages::RequestKnownJids,
                                                               Context&) {
  state_->add("RequestKnownJids");
  std::lock_guard lock(state_->mutex);
  return state_->known;
}

tessarin_core::models::ContactStatusPayload CommandStandIn::handle(messages::RequestContactStatus m,
                                                                   Context&) {
  state_->add("RequestContactStatus " + m.contact.str() + (m.refresh ? " refresh" : ""));
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

tessarin_app::commands::LoadDraftResult CommandStandIn::handle(messages::RequestChatDraft m,
                                                               Context&) {
  state_->add("RequestChatDraft " + m.chat_id.str());
  std::lock_guard lock(state_->mutex);
  return {.chat_id = m.chat_id.str(), .text = state_->draft};
}

// The line marks the arrival of the save, not its end. Saves have a hold flag of their own but
// wait on the same release as history answers, so with both kinds waiting a single notification
// isn't tied to either.
rt::Task<void> CommandStandIn::handle(messages::SaveChatDraft m, Context&) {
  state_->add("SaveChatDraft " + m.chat_id.str() + " " + m.text);
  if (state_->hold_saves) co_await state_->release.notified();
}

void CommandStandIn::handle(messages::MarkMessagesAsRead m, Context&) {
  state_->add("MarkMessagesAsRead " + m.chat_id.str() + " " + m.message_id);
}

void CommandStandIn::handle(messages::MarkChatRead m, Context&) {
  state_->add("MarkChatRead " + m.chat_id.str());
}

// The quotes make an empty nickname visible, as ''.
void CommandStandIn::handle(messages::JoinMucRequested m, Context&) {
  state_->add("JoinMucRequested " + m.room.str() + " '" + m.nickname + "'");
}

void CommandStandIn::handle(messages::AddClientFeedbackRequested m, Context&) {
  state_->add("AddClientFeedbackRequested " + m.chat_id.str() + " " + m.text);
}

// Only the chat is filled in; the remaining fields keep their defaults.
tessarin_core::models::EncryptionInfo CommandStandIn::handle(messages::RequestChatEncryptionInfo m,
                                                             Context&) {
  state_->add("RequestChatEncryptionInfo " + m.chat_id.str());
  return {.chat_id = m.chat_id};
}

// Reports success whatever the ids are and echoes them, so the caller can match the answer to its
// request. Nothing is looked up or changed.
tessarin_core::models::EditTextMessagePayload CommandStandIn::handle(
    messages::EditTextMessageRequested m, Context&) {
  state_->add("EditTextMessageRequested " + m.message_id + " " + m.text +
              (m.link_metadata ? " preview" : ""));
  return {.chat_id = m.chat_id, .message_id = m.message_id, .success = true};
}

tessarin_core::models::RetractMessagePayload CommandStandIn::handle(
    messages::RetractMessageRequested m, Context&) {
  state_->add("RetractMessageRequested " + m.message_id + (m.is_group ? " group" : ""));
  return {.chat_id = m.chat_id, .message_id = m.message_id, .success = true};
}

// Answers with the same payload type as a retraction, so only the journal line tells the two
// apart. A missing reason is written as "-", an empty one as ''.
tessarin_core::models::RetractMessagePayload CommandStandIn::handle(
    messages::ModerateMessageRequested m, Context&) {
  state_->add("ModerateMessageRequested " + m.message_id + " " +
              (m.reason ? "'" + *m.reason + "'" : std::string("-")));
  return {.chat_id = m.chat_id, .message_id = m.message_id, .success = true};
}

void CommandStandIn::handle(messages::ResendMessageRequested m, Context&) {
  state_->add("ResendMessageRequested " + m.message_id);
}

// The emojis are joined without a separator, so their order shows but not where one ends; an empty
// list gives "[]".
void CommandStandIn::handle(messages::SendReactionRequested m, Context&) {
  std::string line = "SendReactionRequested " + m.message_id + " [";
  for (const auto& emoji : m.emojis) line += emoji;
  state_->add(line + "]" + (m.is_group ? " group" : ""));
}

tessarin_app::commands::MessageDetailsResult CommandStandIn::handle(
    messages::RequestMessageDetails m, Context&) {
  state_->add("RequestMessageDetails " + m.message_id);
  tessarin_core::models::XmppMessage message{.id = m.message_id, .chat_id = m.chat_id};
  message.text = "details";
  return {.message = message};
}

// Always reports an unsuccessful download, with no file behind it. The media kind is journaled as
// its enum number, so renumbering the enum changes the lines that tests compare.
tessarin_core::models::DownloadMediaPayload CommandStandIn::handle(
    messages::DownloadMediaRequested m, Context&) {
  state_->add("DownloadMediaRequested " + m.source.id + " " +
              std::to_string(static_cast<int>(m.source.media_kind)));
  return {.chat_id = m.source.chat_id, .message_id = m.source.id, .success = false};
}

tessarin_core::models::LinkPreviewFetchPayload CommandStandIn::handle(
    messages::FetchLinkPreviewRequested m, Context&) {
  state_->add("FetchLinkPreviewRequested " + m.url);
  std::lock_guard lock(state_->mutex);
  // The URL is set on a copy, so the preview the test stored stays as it was and can answer
  // requests for different URLs.
  auto answer = state_->preview;
  answer.url = m.url;
  return answer;
}

base::Result<void> CommandStandIn::handle(messages::AcceptJingleFileRequested m, Context&) {
  state_->add("AcceptJingleFileRequested " + m.session_id + " " + m.directory);
  return base::ok();
}

base::Result<void> CommandStandIn::handle(messages::RejectJingleFileRequested m, Context&) {
  state_->add("RejectJingleFileRequested " + m.session_id);
  return base::ok();
}

base::Result<void> CommandStandIn::handle(messages::CancelJingleFileRequested m, Context&) {
  state_->add("CancelJingleFileRequested " + m.session_id);
  return base::ok();
}

void CommandStandIn::handle(messages::DismissJingleFileRequested m, Context&) {
  state_->add("DismissJingleFileRequested " + m.session_id);
}

// The optional suffixes come in a fixed order, so a line with both flags ends in " group
// simulated".
void CommandStandIn::handle(messages::StartLiveLocationRequested m, Context&) {
  state_->add("StartLiveLocationRequested " + m.chat_id.str() + " " + m.session_id + " " +
              std::to_string(m.expires_ts) + (m.is_group ? " group" : "") +
              (m.simulated ? " simulated" : ""));
}

void CommandStandIn::handle(messages::PublishLiveLocationRequested m, Context&) {
  state_->add("PublishLiveLocationRequested " + m.chat_id.str());
}

void CommandStandIn::handle(messages::StopLiveLocationRequested m, Context&) {
  state_->add("StopLiveLocationRequested " + m.chat_id.str());
}

tessarin_core::models::MentionCandidatesPayload CommandStandIn::handle(
    messages::RequestMentionCandidates m, Context&) {
  state_->add("RequestMentionCandidates " + m.chat_id.str() + " " + m.chat_name +
              (m.is_group ? " group" : ""));
  std::lock_guard lock(state_->mutex);
  // Setting candidates_chat makes the answer name a chat other than the one asked for. It must
  // parse as a chat id, because the result of from_str is dereferenced without a check.
  const auto chat = state_->candidates_chat.empty()
                        ? m.chat_id
                        : *tessarin_core::models::ChatId::from_str(state_->candidates_chat);
  return {.chat_id = chat, .candidates = state_->candidates, .success = true};
}

// The stored occupants are returned unchanged for any room, so the test must fill in whatever the
// view compares with its request.
tessarin_core::models::RoomOccupants CommandStandIn::handle(messages::RequestRoomOccupants m,
                                                            Context&) {
  state_->add("RequestRoomOccupants " + m.chat_id.str());
  std::lock_guard lock(state_->mutex);
  return state_->occupants;
}

tessarin_core::controller::SimpleResponse CommandStandIn::handle(
    tessarin_session::actor::messages::SetChatState m, Context&) {
  state_->add("SetChatState " + m.chat + " " +
              std::string(xmpp::xep::chat_states::state_name(m.state)));
  return {};
}

namespace {

// M... is deduced from the links argument, so the message types need no second list here. For
// types A and B the fold assigns get<A>() and then get<B>(), each a recipient of the same actor.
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

// The arbiter is created on the first call and shared by later ones, while every call makes a new
// state and actor, so the journals of two tests don't mix. The state is owned jointly by the actor
// and the returned handle.
StandIn start_stand_in() {
  // Never destroyed: the stand-ins answer until the end of the process.
  static rt::Arbiter* thread = new rt::Arbiter("command-stand-in");
  auto state = std::make_shared<StandInState>();
  return {state, rt::start<CommandStandIn>(thread->executor(), state)};
}

}  // namespace tessarin_test::chatview
