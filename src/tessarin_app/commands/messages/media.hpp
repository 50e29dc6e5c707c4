#pragma once

// Attachments made local, link previews of the composer, and the peer-to-peer transfers shown
// in a chat.

#include <string>

#include "base/error.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/media.hpp"
#include "tessarin_core/models/payloads.hpp"

namespace tessarin_app::commands::messages {

// Makes one message's attachment a local file (downloading it into the media cache when
// needed); on success the chat also gets MessageMediaUpdated.
struct DownloadMediaRequested {
  tessarin_core::models::MediaDownloadSource source;
  using Reply = tessarin_core::models::DownloadMediaPayload;
};

// The preview of a link being composed; only public https destinations are contacted.
struct FetchLinkPreviewRequested {
  std::string url;
  using Reply = tessarin_core::models::LinkPreviewFetchPayload;
};

// Accepts an offered transfer into the directory; fails with the reason's text.
struct AcceptJingleFileRequested {
  std::string session_id;
  std::string directory;
  using Reply = base::Result<void>;
};

struct RejectJingleFileRequested {
  std::string session_id;
  using Reply = base::Result<void>;
};

struct CancelJingleFileRequested {
  std::string session_id;
  using Reply = base::Result<void>;
};

// Forgets the kept transfer status when it is of this transfer.
struct DismissJingleFileRequested {
  std::string session_id;
};

// Publishes the kept transfer status again when it is of this one-to-one chat.
struct ReplayJingleFileRequested {
  tessarin_core::models::ChatId chat_id;
};

}  // namespace tessarin_app::commands::messages
