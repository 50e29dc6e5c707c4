#pragma once

// A stand-in for the command actor's chat commands: it writes down every command it gets, one
// line each, and answers the queries with what the test set; answers to pages and windows can
// be held until the test releases them one by one.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/actor.hpp"
#include "rt/notify.hpp"
#include "tessarin/gui/chat_view.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"

namespace tessarin_test::chatview {

namespace messages = tessarin_app::commands::messages;

struct StandInState {
  void add(std::string line);
  std::vector<std::string> lines();
  // The lines that begin with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix);

  std::mutex mutex;
  std::vector<std::string> journal;
  // While set, page and window answers wait for release.notify_one(), one per answer.
  std::atomic<bool> hold{false};
  rt::Notify release;
  messages::HistoryPageResult page;
  messages::HistoryRows window;
  tessarin_core::models::ContactStatusPayload status;
  tessarin_core::models::KnownJidsPayload known;
  std::optional<std::string> draft;
  // While set, draft saves wait for release.notify_one(), one per save.
  std::atomic<bool> hold_saves{false};
  // Every message send as it came.
  std::vector<messages::SendMessageRequested> sends;
  // The answers to mention candidates (for `candidates_chat`, the chat asked for when empty),
  // occupants and link previews; a preview answer carries the URL asked for.
  std::vector<tessarin_core::models::MentionCandidate> candidates;
  std::string candidates_chat;
  tessarin_core::models::RoomOccupants occupants;
  tessarin_core::models::LinkPreviewFetchPayload preview;
};

class CommandStandIn : public rt::Actor<CommandStandIn> {
 public:
  explicit CommandStandIn(std::shared_ptr<StandInState> state) : state_(std::move(state)) {}

  void handle(messages::SendMessageRequested m, Context&);
  void handle(messages::ReplayJingleFileRequested m, Context&);
  rt::Task<base::Result<messages::HistoryPageResult>> handle(messages::RequestChatHistory m,
                                                             Context&);
  rt::Task<base::Result<messages::HistoryRows>> handle(messages::RequestHistoryWindow m, Context&);
  rt::Task<base::Result<messages::HistoryRows>> handle(messages::RequestNewerHistory m, Context&);
  base::Result<std::optional<messages::ReplyContextBody>> handle(
      messages::RequestReplyBodyFromHistory m, Context&);
  void handle(messages::RefreshChatTail m, Context&);
  void handle(messages::ChatOpenedRequested m, Context&);
  void handle(messages::ChatClosedRequested m, Context&);
  tessarin_core::models::KnownJidsPayload handle(messages::RequestKnownJids m, Context&);
  tessarin_core::models::ContactStatusPayload handle(messages::RequestContactStatus m, Context&);
  tessarin_app::commands::LoadDraftResult handle(messages::RequestChatDraft m, Context&);
  rt::Task<void> handle(messages::SaveChatDraft m, Context&);
  void handle(messages::MarkMessagesAsRead m, Context&);
  void handle(messages::MarkChatRead m, Context&);
  void handle(messages::JoinMucRequested m, Context&);
  void handle(messages::AddClientFeedbackRequested m, Context&);
  tessarin_core::models::EncryptionInfo handle(messages::RequestChatEncryptionInfo m, Context&);
  tessarin_core::models::EditTextMessagePayload handle(messages::EditTextMessageRequested m,
                                                       Context&);
  tessarin_core::models::RetractMessagePayload handle(messages::RetractMessageRequested m,
                                                      Context&);
  tessarin_core::models::RetractMessagePayload handle(messages::ModerateMessageRequested m,
                                                      Context&);
  void handle(messages::ResendMessageRequested m, Context&);
  void handle(messages::SendReactionRequested m, Context&);
  tessarin_app::commands::MessageDetailsResult handle(messages::RequestMessageDetails m, Context&);
  tessarin_core::models::DownloadMediaPayload handle(messages::DownloadMediaRequested m, Context&);
  tessarin_core::models::LinkPreviewFetchPayload handle(messages::FetchLinkPreviewRequested m,
                                                        Context&);
  base::Result<void> handle(messages::AcceptJingleFileRequested m, Context&);
  base::Result<void> handle(messages::RejectJingleFileRequested m, Context&);
  base::Result<void> handle(messages::CancelJingleFileRequested m, Context&);
  void handle(messages::DismissJingleFileRequested m, Context&);
  void handle(messages::StartLiveLocationRequested m, Context&);
  void handle(messages::PublishLiveLocationRequested m, Context&);
  void handle(messages::StopLiveLocationRequested m, Context&);
  tessarin_core::models::MentionCandidatesPayload handle(messages::RequestMentionCandidates m,
                                                         Context&);
  tessarin_core::models::RoomOccupants handle(messages::RequestRoomOccupants m, Context&);
  // The session's end of the typing model.
  tessarin_core::controller::SimpleResponse handle(
      tessarin_session::actor::messages::SetChatState m, Context&);

 private:
  rt::Task<void> maybe_hold();
  std::shared_ptr<StandInState> state_;
};

// A running stand-in (on a thread of its own, for the whole process) and its state.
struct StandIn {
  std::shared_ptr<StandInState> state;
  rt::Addr<CommandStandIn> address;
  tessarin::gui::chat_view::CommandLinks links() const;
};
StandIn start_stand_in();

}  // namespace tessarin_test::chatview
