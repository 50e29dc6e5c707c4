/*
 * Answers the session actor's chat encryption commands: reading or choosing a chat's mode,
 * settling one when a chat opens, and repairing OMEMO device lists and sessions. Handlers that
 * return EncryptionInfo take transport, bus and account from the actor before they first suspend,
 * then work on those copies. A chosen mode is stored, then published, and the network refresh of
 * device lists comes after that. The repair handlers get their engine from RepairEngine, which
 * needs both an open database and a transport. Failures travel inside EncryptionInfo for the mode
 * commands and as base::Result for the repairs.
 */
#include "tessarin_session/actor/handlers/encryption.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_data/db/presence.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/encryption_notices.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/ops/encryption.hpp"
#include "tessarin_session/actor/ssn_flow.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using namespace std::chrono_literals;
namespace device = tessarin_crypto::omemo::device;
namespace policy = tessarin_proto::ops::encryption;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::models::ChatId;
using tessarin_core::models::EncryptionInfo;
using tessarin_crypto::omemo::store::SignalStore;
using tessarin_data::db::Pool;

constexpr std::string_view kEncryptionHandlersTarget = "tessarin_session::actor::handlers";

// The connected account, else the account in use: a command without a session still reads and
// writes under an account, never under the empty text.
rt::Task<std::string> command_account(std::string connected) {
  if (!connected.empty()) co_return connected;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::string();
  auto reading = tessarin_data::db::app_state::active_account(*pool);
  auto active = co_await std::move(reading);
  // Two tests are needed because the read gives a result around an optional: the first is for a
  // failed read, the second for no active account being stored.
  co_return active&&* active ? std::move(**active) : std::string();
}

// The peers whose device lists an encrypted chat needs: the room's other stored members, else
// the chat itself.
rt::Task<std::vector<std::string>> device_list_targets(Pool pool, std::string account,
                                                       std::string chat) {
  auto loading = tessarin_data::db::muc::load_members(pool, account, chat);
  auto members = co_await std::move(loading);
  std::vector<std::string> targets;
  if (members) {
    for (auto& member : *members) {
      // The own account is left out, and so is a member row that names the chat itself.
      if (member.empty() || member == account || member == chat) continue;
      targets.push_back(std::move(member));
    }
  }
  // Reached for a one-to-one chat, for a room with no other stored member and after a failed load,
  // so callers never get an empty list.
  if (targets.empty()) targets.push_back(chat);
  co_return targets;
}

// Everything but Omemo2 maps to Legacy, Plaintext included, so callers must rule out Plaintext
// first, as both refresh functions' paths do.
device::OmemoNamespace namespace_of(ChatEncryptionMode mode) {
  return mode == ChatEncryptionMode::Omemo2 ? device::OmemoNamespace::Omemo2
                                            : device::OmemoNamespace::Legacy;
}

rt::Task<void> refresh_device_lists(Pool pool, std::string account, std::string chat,
                                    ChatEncryptionMode mode, omemo::ActorOmemoTransport transport) {
  tessarin_crypto::omemo::manager::OmemoManager engine(account, pool, transport);
  auto listing = device_list_targets(pool, account, chat);
  const std::vector<std::string> targets = co_await std::move(listing);
  for (const auto& target : targets) {
    // Subscribing comes before the fetch, so a change the peer makes between the two steps can
    // still be announced.
    auto subscribing = engine.subscribe_device_list(target);
    co_await std::move(subscribing);
    // The result is dropped on purpose: a peer whose list cannot be fetched does not keep the
    // remaining targets from being refreshed.
    auto fetching = engine.fetch_device_list(target, namespace_of(mode));
    (void)co_await std::move(fetching);
  }
}

// A contact's pending request to stop using OMEMO 2 is confirmed by choosing plaintext.
rt::Task<base::Result<void>> confirm_opt_out(Pool pool, std::string account, ChatId chat) {
  auto own = xmpp::BareJid::parse(account);
  if (!own) co_return std::move(own.error());
  // A chat address with a resource is refused here, before the database is touched.
  if (!chat.bare()) co_return base::fail(chat.str() + " is not a bare JID");
  const std::int64_t now = tessarin_core::time::now_unix_millis();
  // The lambda borrows locals of this coroutine, which stay alive because the task is awaited
  // before the function returns.
  auto updating = pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The test for NULL keeps the time of the first confirmation. With no request, or one already
    // confirmed, the update touches no row and still counts as success, so choosing plaintext
    // needs no earlier request.
    SQLite::Statement statement(db,
                                "UPDATE omemo2_opt_out SET confirmed_at = ? WHERE account = ? AND"
                                " contact_jid = ? AND confirmed_at IS NULL");
    statement.bind(1, now);
    statement.bind(2, own->str());
    statement.bind(3, chat.str());
    statement.exec();
    return base::ok();
  });
  co_return co_await std::move(updating);
}

// Refreshes the device lists an encrypted chat needs when they may be stale: a peer whose
// presence the account receives and has stored sends its changes by itself.
rt::Task<void> refresh_device_lists_on_open(std::string account, std::string chat,
                                            omemo::ActorOmemoTransport transport) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto reading = SignalStore::get_chat_mode_opt(*pool, account, chat);
  auto word = co_await std::move(reading);
  // Covers both a failed read and a chat with no stored mode; the latter is left to the
  // negotiation or device check that the caller runs next.
  if (!word || !*word) co_return;
  const ChatEncryptionMode mode = tessarin_core::enums::from_protocol<ChatEncryptionMode>(**word);
  if (mode == ChatEncryptionMode::Plaintext) co_return;
  auto listing = device_list_targets(*pool, account, chat);
  const std::vector<std::string> targets = co_await std::move(listing);
  auto loading_presence = tessarin_data::db::presence::load_presence(*pool, account);
  auto presences = co_await std::move(loading_presence);
  tessarin_crypto::omemo::manager::OmemoManager engine(account, *pool, transport);
  for (const auto& target : targets) {
    auto loading = tessarin_data::db::roster::load_roster_item(*pool, account, target);
    auto item = co_await std::move(loading);
    // To and Both are the subscriptions under which the account receives the contact's presence.
    // From, None or a missing roster item leaves this false.
    const bool receives = item && *item &&
                          ((*item)->subscription == xmpp::roster::Subscription::To ||
                           (*item)->subscription == xmpp::roster::Subscription::Both);
    // A failed presence load counts as not present, which leads to a refresh rather than a skipped
    // one.
    const bool present = presences && std::ranges::any_of(*presences, [&](const auto& p) {
                           return p.jid.str() == target;
                         });
    // Both conditions must hold to skip. A contact with subscription Both but no stored presence
    // is still refreshed, and so is one with stored presence but subscription From.
    if (receives && present) continue;
    auto subscribing = engine.subscribe_device_list(target);
    co_await std::move(subscribing);
    auto fetching = engine.fetch_device_list(target, namespace_of(mode));
    (void)co_await std::move(fetching);
  }
}

// The engine for one repair: fails with the database's error, or without a live connection.
class RepairEngine {
 public:
  // Takes the transport as an optional, so handlers can pass on what omemo_transport gave them and
  // leave the check to open().
  explicit RepairEngine(std::optional<omemo::ActorOmemoTransport> transport)
      : transport_(std::move(transport)) {}

  // Must succeed before the engine is used. The pointer it returns points into this object, so the
  // RepairEngine has to outlive each use of it, and a second call would replace the engine behind
  // it. The database is checked before the transport, so with both missing the caller sees the
  // database error.
  rt::Task<base::Result<tessarin_crypto::omemo::manager::OmemoManager*>> open(std::string account) {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) co_return std::move(pool.error());
    if (!transport_) co_return base::fail("XMPP transport unavailable");
    engine_.emplace(std::move(account), std::move(*pool), *transport_);
    co_return &*engine_;
  }

 private:
  std::optional<omemo::ActorOmemoTransport> transport_;
  // Empty until open() succeeds, since the engine cannot be built without a pool.
  std::optional<tessarin_crypto::omemo::manager::OmemoManager> engine_;
};

}  // namespace

// The downcast holds only while the object is the Encryption part of an XmppActor; a standalone
// Encryption must not call this.
XmppActor& Encryption::self() {
  return static_cast<XmppActor&>(*this);
}

// Works without a connection too: a missing transport is handed on as an empty optional instead of
// ending the call.
rt::Task<EncryptionInfo> Encryption::handle(messages::GetChatEncryptionInfo m, ActorContext&) {
  std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(self());
  auto resolving = command_account({});
  std::string account = co_await std::move(resolving);
  auto computing = ops::encryption::encryption_info_for_chat(std::move(m.chat), std::move(account),
                                                             std::move(transport));
  co_return co_await std::move(computing);
}

rt::Task<EncryptionInfo> Encryption::handle(messages::SetChatEncryptionMode m, ActorContext&) {
  XmppActor& actor = self();
  std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(actor);
  const auto events = actor.bus;
  auto resolving = command_account(actor.current_own_bare());
  const std::string account = co_await std::move(resolving);
  // A word that names no mode is refused rather than taken for plaintext.
  const auto parsed = tessarin_core::enums::parse_protocol<ChatEncryptionMode>(m.mode);
  if (!parsed) {
    // No mode could be parsed, so the error carries Plaintext as a filler and the refused word
    // goes into the text. Nothing has been stored at this point.
    co_return EncryptionInfo::mode_error(std::move(m.chat), ChatEncryptionMode::Plaintext,
                                         "unknown encryption mode '" + m.mode + "'");
  }
  const ChatEncryptionMode mode = *parsed;
  // Copied out because m.chat is moved into the answer later, while the text is still needed for
  // storing, publishing and refreshing.
  const std::string chat = m.chat.str();
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    co_return EncryptionInfo::mode_error(std::move(m.chat), mode,
                                         "db open failed: " + pool.error().to_string());
  }
  // Storing comes before the events below: if it fails, the handler returns and no listener hears
  // of a mode that was not kept.
  auto storing = SignalStore::set_chat_mode(*pool, account, chat,
                                            std::string(tessarin_core::enums::as_protocol(mode)));
  if (auto stored = co_await std::move(storing); !stored) {
    co_return EncryptionInfo::mode_error(std::move(m.chat), mode,
                                         "persist mode failed: " + stored.error().to_string());
  }
  // Other modes leave a contact's opt-out request pending. Without such a request the update
  // changes nothing and the handler goes on.
  if (mode == ChatEncryptionMode::Plaintext) {
    auto confirming = confirm_opt_out(*pool, account, m.chat);
    if (auto confirmed = co_await std::move(confirming); !confirmed) {
      co_return EncryptionInfo::mode_error(
          std::move(m.chat), mode,
          "confirm OMEMO 2 opt-out failed: " + confirmed.error().to_string());
    }
  }
  policy::publish_chat_encryption(events, chat, mode);
  // A mode agreed with the contact gets a text that also weighs the user's preferred encryption; a
  // mode set by hand gets the plain change text.
  const std::string notice = m.negotiated
                                 ? policy::negotiated_encryption_text(
                                       mode, tessarin_core::settings::preferred_encryption(), chat)
                                 : policy::encryption_change_text(mode);
  auto telling = policy::publish_encryption_feedback(*pool, account, events, chat, notice);
  co_await std::move(telling);
  // Offline, the stored mode stands and just the refresh is skipped. Online, it is awaited, so the
  // info below is computed after the device lists were asked for.
  if (mode != ChatEncryptionMode::Plaintext && transport) {
    auto refreshing = refresh_device_lists(*pool, account, chat, mode, *transport);
    co_await std::move(refreshing);
  }
  auto computing =
      ops::encryption::encryption_info_for_chat(std::move(m.chat), account, std::move(transport));
  co_return co_await std::move(computing);
}

rt::Task<EncryptionInfo> Encryption::handle(messages::AutoDetectChatEncryption m,
                                            ActorContext& ctx) {
  XmppActor& actor = self();
  std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(actor);
  // Offline the choice is tried again in 10 s, once per chat however often it is asked for.
  if (!transport && autodetect_retries.insert(m.chat.str()).second) {
    // The message is captured by copy because this handler moves m.chat into its answer long
    // before the timer fires.
    ctx.run_later(10s, [again = m](XmppActor& a, ActorContext&) {
      // The mark must go before the message is sent again. If the session is still offline then,
      // the insert succeeds once more and sets the next 10 s timer; with the mark left in place,
      // the retries would end after the first.
      a.autodetect_retries.erase(again.chat.str());
      if (a.self_addr) a.self_addr->do_send(again);
    });
  }
  const auto events = actor.bus;
  auto resolving = command_account(actor.current_own_bare());
  const std::string account = co_await std::move(resolving);
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    co_return EncryptionInfo::mode_error(std::move(m.chat), ChatEncryptionMode::Plaintext,
                                         "db open failed: " + pool.error().to_string());
  }
  // Offline, detection is left to the timer set above, and the caller gets the info for the chat
  // as it stands now.
  if (transport) {
    auto detecting = policy::autodetect_encryption_for_chat(events, *transport, account,
                                                            m.chat.str(), m.omemo2_enabled);
    co_await std::move(detecting);
  }
  auto computing =
      ops::encryption::encryption_info_for_chat(std::move(m.chat), account, std::move(transport));
  co_return co_await std::move(computing);
}

rt::Task<void> Encryption::handle(messages::AutoDetectEncryptionOnOpen m, ActorContext&) {
  if (!m.chat.bare()) co_return;
  XmppActor& actor = self();
  const std::string chat = m.chat.str();
  base::log::debug(kEncryptionHandlersTarget, "encryption check on open: {}", chat);
  std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(actor);
  // Unlike AutoDetectChatEncryption this sets no timer: opening a chat while offline does nothing
  // here.
  if (!transport) co_return;
  const auto events = actor.bus;
  const std::string account = actor.current_own_bare();
  auto refreshing = refresh_device_lists_on_open(account, chat, *transport);
  co_await std::move(refreshing);
  // A contact who sees our presence may agree on the mode with us; the negotiation decides.
  if (auto own = xmpp::BareJid::parse(account)) {
    auto asking = ssn_flow::ssn_negotiable(std::move(*own), chat);
    if (co_await std::move(asking)) {
      // If the peer does not parse or the actor has no address, control falls through to the
      // choice by devices below.
      if (auto peer = xmpp::BareJid::parse(chat); peer && actor.self_addr) {
        actor.self_addr->do_send(messages::NegotiateSsn{std::move(*peer)});
        // Returning here keeps the device check from choosing a mode while the negotiation it just
        // asked for is still to run.
        co_return;
      }
    }
  }
  // Without a negotiation with the contact's client the mode is chosen from its devices.
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // A chat that already has a mode keeps it; automatic detection is for chats where none was
  // chosen.
  auto asking = policy::chat_mode_unset(*pool, account, chat);
  if (!co_await std::move(asking)) co_return;
  auto detecting = policy::autodetect_encryption_for_chat(events, *transport, account, chat,
                                                          tessarin_core::settings::use_omemo2());
  co_await std::move(detecting);
}

rt::Task<base::Result<void>> Encryption::handle(messages::RetryOmemoFingerprint m, ActorContext&) {
  XmppActor& actor = self();
  const std::string account = actor.current_own_bare();
  RepairEngine repair(omemo::omemo_transport(actor));
  auto opening = repair.open(account);
  auto engine = co_await std::move(opening);
  if (!engine) co_return std::move(engine.error());
  // The engine is a pointer inside a result, hence the double dereference; it points into repair,
  // which lives to the end of this coroutine.
  const auto store = (*engine)->store(m.namespace_);
  auto reading = store.load_device_list(m.jid);
  auto stored = co_await std::move(reading);
  // A failed read is treated like an empty list, which makes the condition below go to the
  // network.
  std::vector<std::uint32_t> devices = stored ? std::move(*stored) : std::vector<std::uint32_t>();
  // The own devices are always asked for anew.
  if (devices.empty() || m.jid == account) {
    auto fetching = (*engine)->load_device_list(m.jid, m.namespace_);
    // A failed fetch keeps what was stored: for the own account that is the previous list, for a
    // contact without stored devices an empty one.
    if (auto fetched = co_await std::move(fetching); fetched) devices = std::move(*fetched);
  }
  auto building = (*engine)->build_sessions(m.jid, std::move(devices), m.namespace_);
  co_await std::move(building);
  // Only a failure to open the engine is reported as an error; once the build has run the answer
  // is ok.
  co_return base::ok();
}

rt::Task<base::Result<void>> Encryption::handle(messages::RefreshOmemoDevices m, ActorContext&) {
  XmppActor& actor = self();
  RepairEngine repair(omemo::omemo_transport(actor));
  auto opening = repair.open(actor.current_own_bare());
  auto engine = co_await std::move(opening);
  if (!engine) co_return std::move(engine.error());
  // Legacy is handled in full before Omemo2. A failed fetch ends the loop, so a Legacy error means
  // Omemo2 is not tried, while an Omemo2 error leaves the Legacy build already done.
  for (const auto ns : {device::OmemoNamespace::Legacy, device::OmemoNamespace::Omemo2}) {
    // Asks for the list without first looking at the stored one, in contrast to
    // RetryOmemoFingerprint, which uses a contact's stored devices when there are some.
    auto fetching = (*engine)->load_device_list(m.jid, ns);
    auto devices = co_await std::move(fetching);
    if (!devices) co_return std::move(devices.error());
    auto building = (*engine)->build_sessions(m.jid, std::move(*devices), ns);
    co_await std::move(building);
  }
  co_return base::ok();
}

rt::Task<base::Result<void>> Encryption::handle(messages::ResetOmemo2Sessions m, ActorContext&) {
  XmppActor& actor = self();
  RepairEngine repair(omemo::omemo_transport(actor));
  auto opening = repair.open(actor.current_own_bare());
  auto engine = co_await std::move(opening);
  if (!engine) co_return std::move(engine.error());
  // Takes no namespace, as just OMEMO 2 sessions are reset, and the engine's own result goes back
  // to the caller unchanged.
  auto resetting = (*engine)->reset_omemo2_sessions(m.jid.str());
  co_return co_await std::move(resetting);
}

}  // namespace tessarin_session::actor::handlers
