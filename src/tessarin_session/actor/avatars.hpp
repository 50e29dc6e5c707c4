#pragma once

// A contact's published avatar (its metadata, or the image itself) and its withdrawal. The image
// is stored only when its SHA-1 is the hash it was advertised by, whether it came inline or was
// fetched; the contact then shows that hash and its file URL is announced.

#include <string>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/inbound_recipients.hpp"

namespace tessarin_session::actor::avatars {

// `fetch` is asked only for an image not stored yet; `live` tells whether the session may talk
// to the server now.
rt::Task<void> handle_avatar(std::string account, tessarin_proto::engine::inbound::AvatarRef ref,
                             rt::Addr<tessarin_proto::events::EventBus> bus,
                             InboundRecipients recipients, bool live);
// A contact presence's vCard avatar state: no photo clears the contact's avatar, a hash already
// shown announces its file, another hash fetches the vCard photo, stored only when its SHA-1 is
// that hash.
rt::Task<void> refresh_contact_avatar_from_presence(
    std::string account, tessarin_proto::engine::inbound::ContactAvatarRef ref,
    rt::Addr<tessarin_proto::events::EventBus> bus, InboundRecipients recipients);
rt::Task<void> handle_avatar_removal(std::string account, std::string jid,
                                     rt::Addr<tessarin_proto::events::EventBus> bus);

}  // namespace tessarin_session::actor::avatars
