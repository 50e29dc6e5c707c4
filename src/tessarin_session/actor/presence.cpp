// What a new stream announces: the client state and the initial presence, message carbons,
// and the subscription to the own displayed-marker node.

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/ops/avatars.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"
#include "xmpp/xep/0352_client_state_indication.hpp"

namespace tessarin_session::actor {
namespace {

using tessarin_core::enums::Availability;

constexpr std::string_view kMdsNode = "urn:xmpp:mds:displayed:0";
constexpr std::string_view kPubsubNs = "http://jabber.org/protocol/pubsub";

struct OwnPresence {
  Availability availability = Availability::Online;
  std::string status;
};

// Both values count only together: if the pool cannot be opened or either read fails, the result
// is Online with no status, so a stored status never goes out beside a guessed availability. A key
// that was read but has no value is not a failure and gets its own default below.
rt::Task<OwnPresence> load_own_presence() {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return OwnPresence{};
  auto reading_availability = tessarin_data::db::app_state::get(*pool, "self_availability");
  auto availability = co_await std::move(reading_availability);
  auto reading_status = tessarin_data::db::app_state::get(*pool, "self_status");
  auto status = co_await std::move(reading_status);
  if (!availability || !status) co_return OwnPresence{};
  // An absent value and a stored empty text both become "online", so from_protocol is never handed
  // an empty word.
  std::string word = availability->value_or("");
  if (word.empty()) word = "online";
  co_return OwnPresence{tessarin_core::enums::from_protocol<Availability>(word),
                        status->value_or("")};
}

// XMPP has no show value for plain "available": leaving the element out is what says it. Online
// therefore maps to nullopt, and only the other three states name a show.
std::optional<xmpp::PresenceShow> show_of(Availability availability) {
  switch (availability) {
    case Availability::Away:
      return xmpp::PresenceShow::Away;
    case Availability::Dnd:
      return xmpp::PresenceShow::Dnd;
    case Availability::Xa:
      return xmpp::PresenceShow::Xa;
    case Availability::Online:
      break;
  }
  return std::nullopt;
}

}  // namespace

// An empty status is passed on as absent rather than as an empty text. The avatar is always given,
// even when it only says that there is none.
xmpp::Element XmppActor::own_presence(Availability availability, const std::string& status,
                                      xmpp::xep::vcard_update::VcardUpdate avatar,
                                      std::optional<std::int64_t> idle_since) {
  return tessarin_proto::engine::outbound::build_presence(
      true, tessarin_proto::engine::outbound::PresenceDetails{
                .status = status.empty() ? std::nullopt : std::optional(status),
                .show = show_of(availability),
                .priority = 0,
                .idle_since = idle_since,
                .avatar = std::move(avatar),
            });
}

// The client state goes out first, then the stored presence is loaded and shared with the actor,
// then the presence stanza is sent. A failed send is only logged and does not hold back the steps
// after it.
rt::Task<void> XmppActor::send_initial_presence(std::string own_bare,
                                                tessarin_proto::transport::XmppSender sender,
                                                std::optional<rt::Addr<XmppActor>> actor,
                                                bool client_active, bool csi) {
  using xmpp::xep::csi::State;
  // XEP-0352 allows the state element only towards a server that advertised the feature, so
  // without it nothing is sent and the presence still follows.
  if (csi) {
    const State state = client_active ? State::Active : State::Inactive;
    if (auto sent = sender.send_nonza(xmpp::xep::csi::state_element(state))) {
      base::log::info(kLogTarget, "initial CSI client state -> {}",
                      client_active ? "active" : "inactive");
    } else {
      base::log::warn(kLogTarget, "initial CSI send failed: {}", sent.error().to_string());
    }
  } else {
    base::log::warn(kLogTarget, "initial CSI skipped: server did not advertise CSI");
  }

  auto loading = load_own_presence();
  OwnPresence own = co_await std::move(loading);
  // Queued before the presence is sent, so the actor gets these values even if that send fails.
  // When loading failed they are the defaults, Online and an empty status.
  if (actor) {
    actor->do_send(
        messages::HydrateSelfPresence{.availability = own.availability, .status = own.status});
  }
  auto reading_photo = ops::avatars::own_presence_photo_hash(own_bare);
  auto photo = co_await std::move(reading_photo);

  // Without an own avatar the advertisement says so with an empty photo.
  xmpp::xep::vcard_update::VcardUpdate avatar{.photo = std::vector<std::uint8_t>()};
  if (photo) avatar.photo->assign(photo->begin(), photo->end());
  // An inactive client is announced as idle from this very moment: started inactive at Unix time
  // 1700000000, it carries idle_since 1700000000. An active client carries none.
  auto sent = sender.send_stanza(
      own_presence(own.availability, own.status, std::move(avatar),
                   client_active ? std::nullopt : std::optional(tessarin_core::time::now_unix())));
  if (!sent) base::log::warn(kLogTarget, "initial presence failed: {}", sent.error().to_string());
}

// Waits for the server's answer but reports only a failure; nothing is tried again here.
rt::Task<void> XmppActor::enable_carbons(tessarin_proto::transport::XmppSender sender,
                                         rt::Addr<XmppActor> actor) {
  std::string id = tessarin_core::time::unique_id("carbons");
  xmpp::Element iq = xmpp::make_iq(xmpp::IqType::Set, id);
  iq.append(xmpp::Element("enable", std::string(xmpp::xep::carbons::kNs)));
  // The id was copied into the IQ above and is moved only now, so the round trip gets the same id
  // that the stanza carries and can match the reply to it.
  auto round_trip =
      ops::iq_round_trip_raw(std::move(sender), std::move(actor), std::move(id), std::move(iq));
  ops::IqOutcome outcome = co_await std::move(round_trip);
  if (!outcome) {
    base::log::warn(kLogTarget, "carbons enable failed: {}", outcome.error().to_string());
  }
}

// The IQ is addressed to the account's own bare JID, because personal eventing nodes live on the
// account itself, and the same JID is the subscriber. An own JID that does not parse ends the task
// without sending. The outcome is discarded, so a refused subscription changes nothing for the
// caller.
rt::Task<void> XmppActor::subscribe_mds_node(std::string own_bare,
                                             tessarin_proto::transport::XmppSender sender,
                                             rt::Addr<XmppActor> actor) {
  auto own = xmpp::BareJid::parse(own_bare);
  if (!own) co_return;
  std::string id = tessarin_core::time::unique_id("mds-sub");
  xmpp::Element iq = xmpp::make_iq(xmpp::IqType::Set, id);
  iq.set_attr("to", own->str());
  iq.append(xmpp::Element("pubsub", std::string(kPubsubNs))
                .append(xmpp::Element("subscribe", std::string(kPubsubNs))
                            .set_attr("node", std::string(kMdsNode))
                            .set_attr("jid", own->str())));
  auto round_trip =
      ops::iq_round_trip(std::move(actor), std::move(sender), std::move(id), std::move(iq));
  (void)co_await std::move(round_trip);
}

}  // namespace tessarin_session::actor
