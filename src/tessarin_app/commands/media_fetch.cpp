/*
 * Gets remote content for a chat and hands back a payload that tells success from failure, so
 * errors travel as values to the caller. An attachment that is already a local file skips the
 * download; otherwise a plan is made from the message's source, fetched into the cache and its
 * bytes reported to the usage actor. Both ways then meet: a contact card has its name read, the
 * update is announced, and the same path is returned. Link previews take a separate, shorter path
 * that parses the URL, fetches it and maps the metadata.
 */
#include "tessarin_app/commands/media_fetch.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/handlers_chat.hpp"
#include "tessarin_app/media_download.hpp"
#include "tessarin_core/media_cache.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/link_metadata.hpp"
#include "tessarin_proto/link_preview.hpp"

namespace tessarin_app::commands {
namespace {

namespace data_usage = tessarin_session::data_usage;
namespace link_preview = tessarin_proto::link_preview;
using tessarin_core::models::DownloadMediaPayload;
using tessarin_core::models::LinkPreviewFetchPayload;
using tessarin_core::models::MediaDownloadSource;
using tessarin_core::models::MediaKind;

constexpr std::string_view kNoRemoteMediaText = "No remote media URL is available.";

// What a download needs of the command actor, copied when the command arrives.
struct MediaDownloadCaptures {
  // Holds copies and addresses rather than a reference to the actor, since the actor may handle
  // other commands while the download is suspended.
  std::string account;
  std::optional<rt::Addr<data_usage::DataUsageActor>> data_usage;
  rt::Addr<CommandActor> self;
};

// The first non-empty of the texts that may name the file on this device.
std::string local_path_candidate(const MediaDownloadSource& source) {
  // The order is the priority: a set media_path wins over the image and sticker sources, and the
  // thumbnail is the last resort. The text may still be a remote URL; the caller checks that.
  for (const std::string* text :
       {&source.media_path, &source.image_source, &source.sticker_source, &source.thumbnail_path}) {
    if (!text->empty()) return *text;
  }
  return {};
}

// "room" for a group chat of the account; "contact" otherwise, also when the store cannot say.
rt::Task<std::string> download_peer_kind(std::string account, std::string chat) {
  auto opening = tessarin_data::db::open_read();
  auto pool = co_await std::move(opening);
  if (!pool) co_return "contact";
  auto asking = tessarin_data::db::chat::chat_is_group(*pool, std::move(account), std::move(chat));
  auto is_group = co_await std::move(asking);
  // Tests the result before reading its value, so a failed query counts as no room.
  const bool room = is_group && *is_group;
  co_return room ? "room" : "contact";
}

// A failure returns early with the reason and the candidate path, and announces nothing; only a
// success reaches the event at the end.
rt::Task<DownloadMediaPayload> download_media_task(MediaDownloadCaptures c,
                                                   MediaDownloadSource source) {
  const std::string candidate = local_path_candidate(source);
  const bool contact_card = source.media_kind == MediaKind::ContactCard;
  std::string media_path;
  std::optional<std::string> contact_name;
  // A local file needs no plan and no transfer, so nothing is counted as usage for it either.
  if (tessarin_core::paths::is_local_path(candidate)) {
    media_path = candidate;
  } else {
    auto plan = tessarin_core::media_cache::download(source);
    if (!plan) {
      // Moving the ids out of the source is fine here because the task ends with this statement;
      // the paths that go on still need them.
      co_return helpers::download_failure(std::move(source.chat_id), std::move(source.id),
                                          std::string(kNoRemoteMediaText), candidate);
    }
    auto downloading = tessarin_app::media_download::download_to_cache(std::move(*plan));
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) {
      co_return helpers::download_failure(std::move(source.chat_id), std::move(source.id),
                                          downloaded.error().message(), candidate);
    }
    // The chat's kind is looked up only when there are bytes to report and an actor to take them,
    // which spares the database query otherwise.
    if (downloaded->bytes > 0 && c.data_usage) {
      // Passes a copy of the account, because the usage record below needs it again.
      auto classifying = download_peer_kind(c.account, source.chat_id.str());
      std::string peer_kind = co_await std::move(classifying);
      c.data_usage->do_send(data_usage::RecordHttpUsage{.account = c.account,
                                                        .operation = "downloads",
                                                        .peer_id = source.chat_id.str(),
                                                        .peer_kind = std::move(peer_kind),
                                                        .bytes = downloaded->bytes,
                                                        .outgoing = false});
    }
    media_path = std::move(downloaded->file_url);
  }
  // Done for local and downloaded files alike, as media_path is set in both cases. For other kinds
  // of media the name stays unset in the event.
  if (contact_card) {
    auto reading = tessarin_app::media_download::contact_card_name(media_path);
    contact_name = co_await std::move(reading);
  }
  // The ids and the path are copied into the event because the reply below moves them out; only
  // the name, not used again, is moved. The message is sent without waiting, before the reply is
  // returned.
  c.self.do_send(messages::PublishEvent::from(
      tessarin_proto::events::MessageMediaUpdated{{.chat_id = source.chat_id,
                                                   .message_id = source.id,
                                                   .media_path = media_path,
                                                   .file_name = std::move(contact_name)}}));
  co_return DownloadMediaPayload{.chat_id = std::move(source.chat_id),
                                 .message = {},
                                 .message_id = std::move(source.id),
                                 .media_path = std::move(media_path),
                                 .success = true};
}

// The URL as it may be logged: without the user name and password it may carry.
std::string preview_url_for_log(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  // Searches from the back, so a password that itself contains an '@' is removed whole. With no
  // '/', '?' or '#', authority_end is npos and the whole text is searched.
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

rt::Task<LinkPreviewFetchPayload> link_preview_task(std::string url) {
  // Prepared up front with a copy of the URL, so that a failed reply still says which link it
  // belongs to. The original is needed for the log and is moved only on success.
  LinkPreviewFetchPayload failed{.url = url};
  auto parsed = link_preview::Url::parse(url);
  if (!parsed) co_return failed;
  auto fetching = link_preview::fetch_link_preview(std::move(*parsed));
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    base::log::warn(kHandlersChatLogTarget, "link preview fetch failed url={} err={}",
                    preview_url_for_log(url), fetched.error().to_string());
    co_return failed;
  }
  auto metadata = tessarin_proto::link_metadata::from_fetched(std::move(*fetched));
  // A page without an image gives an empty thumbnail text and still counts as a success.
  co_return LinkPreviewFetchPayload{.url = std::move(url),
                                    .about = std::move(metadata.about),
                                    .title = std::move(metadata.title),
                                    .description = std::move(metadata.description),
                                    .thumbnail = std::move(metadata.image).value_or(""),
                                    .loading = false,
                                    .success = true};
}

}  // namespace

// Works only because CommandActor derives from this class, and needs its full definition from
// commands.hpp; the object must really be part of a CommandActor.
CommandActor& MediaFetch::self() {
  return static_cast<CommandActor&>(*this);
}

rt::Task<DownloadMediaPayload> MediaFetch::handle(messages::DownloadMediaRequested m,
                                                  CommandContext& ctx) {
  // Used only to fill the captures, before the first suspension; the task itself reaches the actor
  // through its address.
  const CommandActor& a = self();
  MediaDownloadCaptures captures{
      .account = a.account, .data_usage = a.data_usage, .self = ctx.address()};
  auto downloading = download_media_task(std::move(captures), std::move(m.source));
  co_return co_await std::move(downloading);
}

// Needs nothing from the actor, so the URL is all that is passed on.
rt::Task<LinkPreviewFetchPayload> MediaFetch::handle(messages::FetchLinkPreviewRequested m,
                                                     CommandContext&) {
  auto fetching = link_preview_task(std::move(m.url));
  co_return co_await std::move(fetching);
}

}  // namespace tessarin_app::commands
