#pragma once

// Peer-to-peer file transfers as the chats see them (commands/transfers.cpp). The file transfer
// actor reports every change of a transfer; the command actor shows it as events, keeps the
// latest unfinished status for a chat opened later, stores a finished transfer as a message of
// the chat (a sent voice recording moved into the chat's media first) and passes the user's
// answers to an offer on to the file transfer actor.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/media.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_file_transfer/product.hpp"
#include "tessarin_session/actor/file_transfer/messages.hpp"

namespace tessarin_app::commands {

// The file transfer actor as the command actor reaches it; made from the address of any actor
// that handles the three, so that tests answer them with a stand-in.
struct FileTransferLink {
  rt::Recipient<tessarin_session::actor::file_transfer::AcceptFile> accept_file;
  rt::Recipient<tessarin_session::actor::file_transfer::RejectFile> reject_file;
  rt::Recipient<tessarin_session::actor::file_transfer::CancelFile> cancel_file;

  template <class A>
  static FileTransferLink of(const rt::Addr<A>& actor) {
    return FileTransferLink{
        .accept_file =
            actor.template recipient<tessarin_session::actor::file_transfer::AcceptFile>(),
        .reject_file =
            actor.template recipient<tessarin_session::actor::file_transfer::RejectFile>(),
        .cancel_file =
            actor.template recipient<tessarin_session::actor::file_transfer::CancelFile>(),
    };
  }
};

// The phase as the user interface names it: "offered", "negotiating", "transferring",
// "completed", "failed" or "cancelled".
std::string_view phase_text(tessarin_file_transfer::product::Phase phase);
// "s5b", "ibb", or empty while none is chosen.
std::string_view transport_text(std::optional<tessarin_file_transfer::product::TransportKind> kind);

// The chat message of a finished transfer, timed now: "jingle-" + the session id, in the chat
// of the peer's bare JID, typed by the media type, an audio file's rounded seconds as its
// duration when it is a WAV file. None unless the transfer completed, has a local file and its
// peer is a JID. Blocking: reads the audio file's header.
std::optional<tessarin_core::models::XmppMessage> completed_jingle_message(
    const tessarin_file_transfer::product::Status& status, std::string_view own_account,
    std::string_view transport);

class Transfers {
 public:
  void handle(tessarin_session::actor::file_transfer::TransferStatus m, CommandContext& ctx);
  void handle(messages::ReplayJingleFileRequested m, CommandContext& ctx);
  void handle(messages::DismissJingleFileRequested m, CommandContext& ctx);
  // Each fails with "Jingle is unavailable" while no file transfer actor runs, else answers the
  // file transfer actor's verdict.
  rt::Task<base::Result<void>> handle(messages::AcceptJingleFileRequested m, CommandContext& ctx);
  rt::Task<base::Result<void>> handle(messages::RejectJingleFileRequested m, CommandContext& ctx);
  rt::Task<base::Result<void>> handle(messages::CancelJingleFileRequested m, CommandContext& ctx);

  // Forgets the file transfer actor and the kept status: the connection they belong to ended.
  void forget_transfers();

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
