/*
 * Brings the stored avatar of a contact in line with what the contact announced, then tells
 * listeners through the event bus. Image bytes are stored before the contact is linked to their
 * hash, and the photo event comes last, so a step that fails ends the coroutine with no event
 * sent. An announcement with inline data or metadata, a presence hash and a withdrawal each have
 * their own entry point, and all of them share the database and the event helper.
 */
#include "tessarin_session/actor/avatars.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_session::actor::avatars {
namespace {

constexpr std::string_view kAvatarsLogTarget = "tessarin_session::actor";
constexpr std::string_view kAvatarOpsLogTarget = "tessarin_proto::ops::avatars";

namespace avatar_db = tessarin_data::db::avatar;
namespace avatar_events = tessarin_proto::events;

// An empty url announces that the contact has no photo. Callers that mean to show an image
// therefore check for an empty URL before calling.
void publish_contact_photo(const rt::Addr<avatar_events::EventBus>& bus, std::string jid,
                           std::string url) {
  bus.do_send(avatar_events::PublishEvent::from(avatar_events::SenderPhotoUpdated{
      .update = {.jid = std::move(jid), .photo = std::move(url)}}));
}

// Bytes that are not the advertised image are never stored: anyone can put any picture under
// someone's hash otherwise.
bool matches_advertised(const std::vector<unsigned char>& bytes, const std::string& hash,
                        const std::string& jid) {
  // The hashes are compared as text, so the advertised one must match the output of avatar_hex in
  // letter case too.
  const std::string actual = avatar_db::avatar_hex(bytes);
  if (actual == hash) return true;
  base::log::warn(kAvatarOpsLogTarget, "avatar hash mismatch for {}: advertised={} actual={}", jid,
                  hash, actual);
  return false;
}

// The image made available in the store; the file URL when it was written here already.
struct AvailableAvatar {
  std::optional<std::string> url;
};

// Tries the inline bytes, then the store, then a fetch. No value means the image cannot be had; a
// value without a url means it is stored and the caller must look up its file. The reference
// parameters must outlive this coroutine, which holds because handle_avatar keeps them in its own
// frame while it awaits the result.
rt::Task<std::optional<AvailableAvatar>> resolve_avatar_file_url(
    tessarin_data::db::Pool pool, const std::string& account,
    const tessarin_proto::engine::inbound::AvatarRef& ref, const InboundRecipients& recipients,
    bool live) {
  const std::string mime = ref.media_type.empty() ? "image/png" : ref.media_type;
  if (ref.data) {
    if (!matches_advertised(*ref.data, ref.avatar_id, ref.contact)) co_return std::nullopt;
    // The bytes are needed again for the cache file below, so they are not moved here.
    auto storing = avatar_db::store_avatar_data(pool, ref.avatar_id, mime, *ref.data);
    if (auto stored = co_await std::move(storing); !stored) {
      base::log::warn(kAvatarOpsLogTarget, "store avatar data failed: {}",
                      stored.error().to_string());
      co_return std::nullopt;
    }
    auto caching = avatar_db::write_cache_file(account, ref.avatar_id, mime, *ref.data, false);
    auto cached = co_await std::move(caching);
    if (!cached) {
      base::log::warn(kAvatarOpsLogTarget, "cache avatar data failed: {}",
                      cached.error().to_string());
      co_return std::nullopt;
    }
    co_return AvailableAvatar{std::move(*cached)};
  }
  auto asking = avatar_db::has_avatar_data(pool, ref.avatar_id);
  // A failed lookup counts as not stored and goes on to the fetch.
  if (auto stored = co_await std::move(asking); stored && *stored) co_return AvailableAvatar{};
  // An image with its own URL can be requested without a live session, while one without a URL
  // needs the server. So no url and live false stops here, but either one alone is enough if
  // fetch_avatar is set.
  if (!recipients.fetch_avatar || (!ref.url && !live)) {
    base::log::debug(kAvatarsLogTarget, "avatar {} of {} is not stored and cannot be fetched",
                     ref.avatar_id, ref.contact);
    co_return std::nullopt;
  }
  auto fetching = recipients.fetch_avatar->send(
      messages::FetchAvatarBytes{.jid = ref.contact, .hash = ref.avatar_id, .url = ref.url});
  auto fetched = co_await std::move(fetching);
  // Two layers can fail: the outer result is the delivery of the request, the inner one the fetch
  // itself. The log line takes its text from whichever failed.
  if (!fetched || !*fetched) {
    base::log::warn(kAvatarOpsLogTarget, "fetch avatar data failed: {}",
                    !fetched ? fetched.error().to_string() : (*fetched).error().to_string());
    co_return std::nullopt;
  }
  // A fetch can succeed and still bring no bytes. That case ends without a log line here, while a
  // wrong hash is logged by the check itself.
  if (!**fetched || !matches_advertised(***fetched, ref.avatar_id, ref.contact)) {
    co_return std::nullopt;
  }
  auto storing = avatar_db::store_avatar_data(pool, ref.avatar_id, mime, std::move(***fetched));
  if (auto stored = co_await std::move(storing); !stored) {
    base::log::warn(kAvatarOpsLogTarget, "store fetched avatar failed: {}",
                    stored.error().to_string());
    co_return std::nullopt;
  }
  co_return AvailableAvatar{};
}

}  // namespace

// The arguments are taken by value so that the coroutine frame owns them across every suspension.
rt::Task<void> handle_avatar(std::string account, tessarin_proto::engine::inbound::AvatarRef ref,
                             rt::Addr<avatar_events::EventBus> bus, InboundRecipients recipients,
                             bool live) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kAvatarsLogTarget, "avatar: db open failed: {}", pool.error().to_string());
    co_return;
  }
  auto resolving = resolve_avatar_file_url(*pool, account, ref, recipients, live);
  auto available = co_await std::move(resolving);
  if (!available) co_return;
  // Runs only once the image is available, so the contact is not pointed at a hash whose bytes
  // could not be obtained.
  auto setting = avatar_db::set_entity_avatar(*pool, account, ref.contact, ref.avatar_id);
  if (auto set = co_await std::move(setting); !set) {
    base::log::warn(kAvatarsLogTarget, "set_entity_avatar failed: {}", set.error().to_string());
    co_return;
  }
  std::string url;
  if (available->url) {
    url = std::move(*available->url);
  } else {
    // The lookup goes by contact and not by hash, so it has to follow set_entity_avatar to find
    // the new image. If it fails, the link stays recorded but no event is sent.
    auto locating = avatar_db::avatar_file_url(*pool, account, ref.contact);
    url = (co_await std::move(locating)).value_or(std::string());
  }
  if (!url.empty()) publish_contact_photo(bus, std::move(ref.contact), std::move(url));
}

rt::Task<void> refresh_contact_avatar_from_presence(
    std::string account, tessarin_proto::engine::inbound::ContactAvatarRef ref,
    rt::Addr<avatar_events::EventBus> bus, InboundRecipients recipients) {
  using Kind = tessarin_proto::engine::inbound::VcardPhotoState::Kind;
  // A presence that says nothing about a photo is different from one that states there is none: it
  // leaves the avatar as it is, without even opening the database.
  if (ref.photo.kind == Kind::NotAdvertised) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  if (ref.photo.kind == Kind::NoPhoto) {
    auto clearing = avatar_db::clear_entity_avatar(*pool, account, ref.jid);
    if (auto cleared = co_await std::move(clearing); !cleared) {
      base::log::warn(kAvatarOpsLogTarget, "clear contact avatar for {} failed: {}", ref.jid,
                      cleared.error().to_string());
      co_return;
    }
    publish_contact_photo(bus, std::move(ref.jid), std::string());
    co_return;
  }
  // This reference stays valid to the end because later moves take only ref.jid, not ref.photo.
  const std::string& hash = ref.photo.hash;
  auto reading = avatar_db::entity_hash(*pool, account, ref.jid);
  auto recorded = co_await std::move(reading);
  // A matching hash alone is not enough to skip the fetch. When the file URL comes back empty,
  // control falls through and the photo is requested again.
  if (recorded && *recorded == hash) {
    auto locating = avatar_db::avatar_file_url(*pool, account, ref.jid);
    std::string url = (co_await std::move(locating)).value_or(std::string());
    if (!url.empty()) {
      publish_contact_photo(bus, std::move(ref.jid), std::move(url));
      co_return;
    }
  }
  if (!recipients.fetch_vcard_photo) {
    log_dropped_inbound_request("vCard photo fetch");
    co_return;
  }
  auto fetching = recipients.fetch_vcard_photo->send(messages::FetchVcardPhoto{.jid = ref.jid});
  auto fetched = co_await std::move(fetching);
  // A failed delivery, a failed fetch and an absent photo all end quietly and leave the recorded
  // avatar unchanged.
  if (!fetched || !*fetched || !**fetched) co_return;
  messages::VcardPhoto photo = std::move(***fetched);
  const std::string actual = avatar_db::avatar_hex(photo.bytes);
  if (actual != hash) {
    base::log::warn(kAvatarOpsLogTarget,
                    "contact avatar hash mismatch for {}: advertised={} actual={}", ref.jid, hash,
                    actual);
    co_return;
  }
  // The bytes go to the store only after the hash check, and are moved because this is their last
  // use.
  auto storing = avatar_db::store_avatar_data(*pool, hash, photo.mime, std::move(photo.bytes));
  if (auto stored = co_await std::move(storing); !stored) {
    base::log::warn(kAvatarOpsLogTarget, "store contact avatar for {} failed: {}", ref.jid,
                    stored.error().to_string());
    co_return;
  }
  // Linking comes after storing and before the URL lookup, which finds the file through the
  // contact.
  auto setting = avatar_db::set_entity_avatar(*pool, account, ref.jid, hash);
  if (auto set = co_await std::move(setting); !set) {
    base::log::warn(kAvatarOpsLogTarget, "set_entity_avatar (contact {}) failed: {}", ref.jid,
                    set.error().to_string());
    co_return;
  }
  auto locating = avatar_db::avatar_file_url(*pool, account, ref.jid);
  std::string url = (co_await std::move(locating)).value_or(std::string());
  if (!url.empty()) publish_contact_photo(bus, std::move(ref.jid), std::move(url));
}

rt::Task<void> handle_avatar_removal(std::string account, std::string jid,
                                     rt::Addr<avatar_events::EventBus> bus) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kAvatarsLogTarget, "avatar removal: db open failed: {}",
                    pool.error().to_string());
    co_return;
  }
  auto clearing = avatar_db::clear_entity_avatar(*pool, account, jid);
  if (auto cleared = co_await std::move(clearing); !cleared) {
    base::log::warn(kAvatarsLogTarget, "clear_entity_avatar failed: {}",
                    cleared.error().to_string());
    co_return;
  }
  // Sent only after the row was cleared, so a failed clear does not make listeners drop a photo
  // that is still recorded.
  publish_contact_photo(bus, std::move(jid), std::string());
}

}  // namespace tessarin_session::actor::avatars
