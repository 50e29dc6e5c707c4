// Received OMEMO messages, one job at a time: see encryption_decrypt.hpp.

#include "tessarin_session/actor/ops/encryption_decrypt.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/log.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"
#include "tessarin_proto/engine/inbound/message_ack.hpp"
#include "tessarin_proto/engine/inbound/message_build.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/engine/inbound/message_full.hpp"
#include "tessarin_proto/engine/inbound/message_refs.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/feedback.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/encryption_inbound.hpp"
#include "tessarin_proto/ops/encryption_notices.hpp"
#include "tessarin_proto/trust_message.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_session/actor/inbound_recipients.hpp"
#include "tessarin_session/actor/messages/inbound.hpp"
#include "tessarin_session/actor/persist.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0171_language_translation.hpp"
#include "xmpp/xep/0203_delayed_delivery.hpp"

namespace tessarin_session::actor::ops::encryption {
namespace {

namespace manager = tessarin_crypto::omemo::manager;
namespace protocol = tessarin_crypto::omemo::protocol;
namespace device = tessarin_crypto::omemo::device;
namespace policy = tessarin_proto::ops::encryption;
namespace inbound_msg = tessarin_proto::engine::inbound::message;
namespace events = tessarin_proto::events;
using inbound_msg::MessageProvenance;
using policy::UnwrapKind;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::MessageEncryptionState;
using tessarin_core::enums::OmemoDeviceTrust;
using tessarin_core::models::XmppMessage;

constexpr std::string_view kLegacyNs = "eu.siacs.conversations.axolotl";
constexpr std::string_view kOmemo2Ns = "urn:xmpp:omemo:2";
// In seconds, like the now_unix() values it is compared with in claim_devicelist_refetch.
constexpr std::int64_t kRefetchSpacing = 300;

class SessionDecryptor final : public omemo::InboundDecryptor {
 public:
  rt::Task<void> decrypt_inbound_message(omemo::OmemoDecryptJob job) override {
    // The namespace qualifier picks the free function. The bare name would find this method first
    // and call it again without end.
    auto running = encryption::decrypt_inbound_message(std::move(job));
    co_await std::move(running);
  }
};

std::string bare_text(std::optional<std::string_view> jid) {
  if (!jid) return {};
  const std::string_view text = *jid;
  return std::string(text.substr(0, text.find('/')));
}

// Both ways out of store_plaintext need this: the routed-back stanza and the message built for
// storage. The unwrapped message alone no longer shows that it came in a carbon.
MessageProvenance provenance_of(UnwrapKind kind) {
  switch (kind) {
    case UnwrapKind::ReceivedCarbon:
      return MessageProvenance::CarbonReceived;
    case UnwrapKind::SentCarbon:
      return MessageProvenance::CarbonSent;
    case UnwrapKind::MentionForward:
      return MessageProvenance::MentionForward;
    case UnwrapKind::Direct:
      break;
  }
  return MessageProvenance::LiveDirect;
}

// The same test picks the element to decrypt and later drops it from the rebuilt copy, so the two
// places must agree on what counts as encrypted.
bool is_omemo_encrypted(const xmpp::Element& child) {
  return child.name() == "encrypted" && (child.ns() == kLegacyNs || child.ns() == kOmemo2Ns);
}

// The first delay among the children, in Unix milliseconds.
std::optional<std::int64_t> first_delay_millis(const xmpp::Element& parent) {
  auto delay = xmpp::xep::delay::Delay::first_of(parent);
  if (!delay) return std::nullopt;
  // The stamp counts whole seconds, while message_time and now_unix_millis() count milliseconds:
  // 1700000000 becomes 1700000000000.
  return delay->stamp * 1000;
}

// The stanza's id element of the given name ("origin-id", "stanza-id"); empty when absent.
std::string sid_child(const xmpp::Element& message, std::string_view name) {
  for (const auto& child : message.children()) {
    if (child.name() == name && child.ns() == "urn:xmpp:sid:0") {
      // The first matching element decides, even when it has no id attribute; the answer is then
      // empty as well.
      return std::string(child.attr("id").value_or(""));
    }
  }
  return {};
}

// What one run knows once the encrypted element is found.
struct DecryptRun {
  std::string account;
  // The inner message after unwrapping, not the carbon around it.
  xmpp::Element message;
  xmpp::Element encrypted;
  UnwrapKind kind = UnwrapKind::Direct;
  bool omemo2 = false;
  // The bare `from` of the inner message: the room, the contact, or the account itself for
  // something its own clients sent.
  std::string chat_jid;
  std::string stanza_id;
  bool is_group = false;
  // Set from a delay on the outer stanza alone. A delay found only on the inner message of a
  // carbon leaves it false, though that delay still counts for message_time.
  bool delayed = false;
  // False for an element that carries keys but no content. Such a message still goes through
  // decryption and bookkeeping, but no text is stored for it.
  bool has_payload = false;
  // The real bare JID whose device encrypted the message. It stays empty until
  // decrypt_inbound_message has resolved it, so already_stored and is_own_omemo_copy must not read
  // it.
  std::string sender;
  // In milliseconds: the outer delay, else the inner one, else the current time.
  std::int64_t message_time = 0;
  // An own message of the chat carries the id this contact's message reuses.
  bool reuses_own_id = false;
  tessarin_data::db::Pool pool;
  rt::Addr<events::EventBus> events;
  std::optional<rt::Addr<XmppActor>> actor;
  omemo::ActorOmemoTransport* transport = nullptr;

  device::OmemoNamespace ns() const {
    return omemo2 ? device::OmemoNamespace::Omemo2 : device::OmemoNamespace::Legacy;
  }
  std::string_view ns_text() const { return omemo2 ? kOmemo2Ns : kLegacyNs; }
};

// The chat a stored copy of the message sits in, and whether the stanza speaks for the account
// (its own bare JID, or its nickname in the room).
struct StoredScope {
  std::string chat;
  bool from_self = false;
};

// In a room the chat is the room itself. Elsewhere a message from the account belongs to the chat
// of its addressee: with account a@x, a stanza from a@x/pc to b@y/phone gives chat b@y and
// `from_self` true, while one from b@y gives chat b@y and false.
rt::Task<StoredScope> stored_scope(const DecryptRun& run) {
  if (run.is_group) {
    auto reading = tessarin_data::db::chat::room_nick_for_chat(run.pool, run.account, run.chat_jid);
    auto nick = co_await std::move(reading);
    const std::string occupant = policy::occupant_nick(run.message.attr("from").value_or(""));
    // A failed read, a missing nickname and an empty one all mean "not own". Without the test for
    // empty, an empty stored nickname would match a stanza whose occupant has no nickname.
    const bool own = nick && *nick && !(*nick)->empty() && **nick == occupant;
    co_return StoredScope{run.chat_jid, own};
  }
  const bool own = !run.account.empty() && run.chat_jid == run.account;
  co_return StoredScope{own ? bare_text(run.message.attr("to")) : run.chat_jid, own};
}

// Announces a stored message again; false when it cannot be loaded.
rt::Task<bool> republish_stored(const DecryptRun& run, std::string chat) {
  auto loading =
      tessarin_data::db::message::load_message_by_id(run.pool, run.account, chat, run.stanza_id);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return false;
  XmppMessage message = std::move(**loaded);
  auto photo = inbound::load_message_sender_photo(run.pool, run.account, message);
  co_await std::move(photo);
  policy::publish_stored_message(
      run.events, std::move(message),
      run.kind == UnwrapKind::ReceivedCarbon || run.kind == UnwrapKind::MentionForward);
  co_return true;
}

// The already-stored check: true when the run ends here. Only rows of the message's chat
// count, and an own outgoing row is confirmed only by a stanza that speaks for the account: a
// contact that reuses an id of ours gets its own message, ours stays as it is.
rt::Task<bool> already_stored(DecryptRun& run) {
  // Without an id there is nothing to look up, so the message goes on as a new one.
  if (run.stanza_id.empty()) co_return false;
  auto scoping = stored_scope(run);
  const StoredScope scope = co_await std::move(scoping);
  // An own message without a `to` names no chat, and so no stored copy can be found for it.
  if (scope.chat.empty()) co_return false;
  // The lambda reads `run` and `scope` by reference. That holds because this coroutine awaits the
  // query while both are still in its frame.
  auto reading = run.pool.run([&](SQLite::Database& db) -> base::Result<std::optional<bool>> {
    // One bound id is compared with three columns, since a copy may come back under the local id,
    // the origin id or the id a server gave it. Account and chat narrow the search, because ids
    // from different chats may coincide.
    SQLite::Statement query(db,
                            "SELECT is_outgoing FROM messages WHERE account = ?1 AND chat_id = ?2"
                            " AND (uid = ?3 OR stanza_id = ?3 OR origin_id = ?3) LIMIT 1");
    query.bind(1, run.account);
    query.bind(2, scope.chat);
    query.bind(3, run.stanza_id);
    if (!query.executeStep()) return std::optional<bool>();
    return std::optional<bool>(query.getColumn(0).getInt() != 0);
  });
  auto outgoing = co_await std::move(reading);
  // A query that fails is treated like a message that is not stored, and the run goes on to
  // decrypt.
  if (!outgoing || !*outgoing) co_return false;
  if (**outgoing) {
    if (!scope.from_self) {
      // Kept for store_plaintext, which then gives the new message an id of its own instead of the
      // shared one.
      run.reuses_own_id = true;
      co_return false;
    }
    auto chat_id = tessarin_core::models::ChatId::from_str(scope.chat);
    // The row exists, so the run ends even if its chat cannot be turned into a ChatId; just the
    // confirmation is left out.
    if (!chat_id) co_return true;
    // The echo carries ids, kind and direction but no text: the stanza has not been decrypted at
    // this point, and the stored row already exists.
    XmppMessage echo{
        .id = run.stanza_id,
        .chat_id = std::move(*chat_id),
        .origin_id = sid_child(run.message, "origin-id"),
        .stanza_id = sid_child(run.message, "stanza-id"),
    };
    echo.kind = run.is_group ? "groupchat" : "chat";
    echo.is_outgoing = true;
    const persist::PersistCtx ctx{run.pool, run.events, run.account};
    auto confirming = ctx.confirm_outgoing_live_message(echo, "omemo reflection", false);
    co_await std::move(confirming);
    co_return true;
  }
  // The result is not used. The row is known to exist, so decrypting again would be wrong even
  // when it cannot be loaded for the announcement.
  auto republishing = republish_stored(run, scope.chat);
  co_await std::move(republishing);
  co_return true;
}

// This device's own copy of something it sent: it carries no key for this device.
rt::Task<bool> is_own_omemo_copy(const DecryptRun& run, const manager::OmemoManager& engine) {
  const auto sid = protocol::sender_device_id(run.encrypted);
  if (!sid) co_return false;
  const auto store = engine.store(run.ns());
  auto loading = store.load_own_device_id();
  auto own = co_await std::move(loading);
  // A failed read or a missing own id gives false, and the message is decrypted like one from a
  // different device.
  if (!own || !*own || **own != *sid) co_return false;
  // Both signs are needed. Device numbers can repeat between accounts, so a contact whose device
  // has our number must still get through, and it does because its message holds a key for this
  // device.
  co_return protocol::find_keys_for(run.encrypted, run.account, **own).empty();
}

// The real JID of a room occupant: stored for its nickname, else the one member that announced
// the sending device; none when unknown.
rt::Task<std::optional<std::string>> resolve_room_sender(const DecryptRun& run,
                                                         const omemo::OmemoDecryptJob& job) {
  const std::string from(run.message.attr("from").value_or(""));
  // An address without a resource names the room and no occupant. The empty nickname then skips
  // the lookup by name and, further down, the recording of the pair.
  const std::string nick =
      from.find('/') == std::string::npos ? std::string() : policy::occupant_nick(from);
  if (!nick.empty()) {
    auto reading =
        run.pool.run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
          SQLite::Statement query(db,
                                  "SELECT real_jid FROM muc_occupants WHERE account = ?1 AND"
                                  " room_jid = ?2 AND nick = ?3 LIMIT 1");
          query.bind(1, run.account);
          query.bind(2, run.chat_jid);
          query.bind(3, nick);
          // A null and an empty real JID both count as unknown and lead on to the search by
          // device.
          if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
          std::string real = query.getColumn(0).getString();
          if (real.empty()) return std::nullopt;
          return real;
        });
    auto stored = co_await std::move(reading);
    if (stored && *stored) co_return std::move(**stored);
  }
  const auto sid = protocol::sender_device_id(run.encrypted);
  if (!sid) co_return std::nullopt;
  auto loading = tessarin_data::db::muc::load_members(run.pool, run.account, run.chat_jid);
  auto members = co_await std::move(loading);
  if (!members) co_return std::nullopt;
  // The account may be writing from another of its devices, and the loaded list need not contain
  // it. Without this entry its own messages could not be matched.
  if (std::ranges::find(*members, run.account) == members->end()) members->push_back(run.account);
  auto candidates_reading =
      run.pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
        SQLite::Statement query(db,
                                "SELECT DISTINCT contact_jid FROM omemo_devices WHERE account = ?1"
                                " AND namespace = ?2 AND device_id = ?3");
        query.bind(1, run.account);
        query.bind(2, std::string(run.ns_text()));
        // Device ids are unsigned 32-bit numbers. Widening them to 64 bits keeps ids above
        // 2147483647 positive in the query.
        query.bind(3, static_cast<std::int64_t>(*sid));
        std::vector<std::string> found;
        while (query.executeStep()) found.push_back(query.getColumn(0).getString());
        return found;
      });
  auto candidates = co_await std::move(candidates_reading);
  if (!candidates) co_return std::nullopt;
  std::optional<std::string> sender;
  for (auto& candidate : *candidates) {
    // A listed device is not enough, as people outside the room may have the same number. If
    // device 7 is listed for a member and for a stranger, the member is the sender; if it is
    // listed for two members, the answer is none.
    if (std::ranges::find(*members, candidate) == members->end()) continue;
    // A device id shared by two members is never guessed.
    if (sender) co_return std::nullopt;
    sender = std::move(candidate);
  }
  // The pair is handed on just when there is a nickname to tie the JID to. The JID is copied into
  // the message because it is still returned below.
  if (sender && !nick.empty()) {
    InboundRecipients::post(job.occupant_real_jid,
                            messages::RecordOccupantRealJid{run.chat_jid, nick, *sender},
                            "RecordOccupantRealJid");
  }
  co_return sender;
}

// A successful decryption's trust notice.
rt::Task<void> sender_trust_notice(const DecryptRun& run, const manager::OmemoManager& engine,
                                   const manager::OmemoSenderIdentity& identity) {
  // This part runs before the feedback setting is looked at, so pending notices are persisted even
  // when feedback messages are switched off. The store is chosen by the version in the sender's
  // identity.
  if (identity.new_device_notice) {
    const auto store = engine.store(identity.omemo2 ? device::OmemoNamespace::Omemo2
                                                    : device::OmemoNamespace::Legacy);
    auto persisting = tessarin_proto::feedback::persist_pending_trust_notices(store, identity.jid,
                                                                              run.pool, run.events);
    if (auto persisted = co_await std::move(persisting); !persisted) {
      base::log::warn(tessarin_proto::ops::encryption::kLogTarget,
                      "OMEMO sender trust feedback persistence failed: {}",
                      persisted.error().to_string());
    }
  }
  if (!tessarin_proto::feedback::show_feedback_messages()) co_return;
  // Without a fingerprint the device is named by its number, so the text is not left blank.
  policy::SenderTrustFacts facts{
      .device_text =
          identity.fingerprint.empty() ? std::to_string(identity.device_id) : identity.fingerprint,
      .sender_jid = identity.jid,
      .device_id = identity.device_id,
  };
  // Rejection is tested first: a device that is both new and rejected is reported as rejected.
  if (identity.trust == OmemoDeviceTrust::Rejected) {
    facts.state = policy::SenderTrustFacts::State::RejectedDevice;
  } else if (identity.new_device_notice) {
    facts.state = policy::SenderTrustFacts::State::NewDevice;
  }
  auto notice = policy::omemo_sender_trust_feedback(run.chat_jid, facts);
  if (!notice) co_return;
  auto storing = tessarin_proto::feedback::persist_client_feedback(run.pool, run.account,
                                                                   std::move(*notice), run.events);
  if (auto stored = co_await std::move(storing); !stored) {
    base::log::warn(tessarin_proto::ops::encryption::kLogTarget,
                    "OMEMO sender trust feedback persistence failed: {}",
                    stored.error().to_string());
  }
}

// The chat's mode follows the version the contact wrote in; a change leaves one notice.
rt::Task<void> follow_chat_mode(const DecryptRun& run) {
  const std::string mode(run.omemo2 ? "omemo2" : "omemo_legacy");
  auto reading = tessarin_crypto::omemo::store::SignalStore::get_chat_mode_opt(
      run.pool, run.account, run.chat_jid);
  auto old = co_await std::move(reading);
  // A failed read and a chat without a mode both leave this empty. Empty differs from either mode
  // name, so the first encrypted message in a chat also produces the notice.
  const std::string before = old && *old ? **old : std::string();
  auto writing = tessarin_crypto::omemo::store::SignalStore::set_chat_mode(run.pool, run.account,
                                                                           run.chat_jid, mode);
  // The notice must wait for the write: telling the user about a mode that was not saved would be
  // wrong, and the next message would tell it again.
  if (auto written = co_await std::move(writing); !written) {
    base::log::warn(kDecryptLogTarget, "OMEMO set_chat_mode for {} failed: {}", run.chat_jid,
                    written.error().to_string());
    co_return;
  }
  if (before == mode || !tessarin_proto::feedback::show_feedback_messages()) co_return;
  auto telling = policy::publish_encryption_feedback(
      run.pool, run.account, run.events, run.chat_jid,
      policy::encryption_change_text(run.omemo2 ? ChatEncryptionMode::Omemo2
                                                : ChatEncryptionMode::OmemoLegacy));
  co_await std::move(telling);
}

// Looks for the first opt-out payload and goes by that one alone. If it cannot be read, the search
// still stops and nothing is recorded. It takes the time of the message rather than the time of
// processing, so that late deliveries are ordered correctly against what is stored.
rt::Task<void> record_opt_out(const DecryptRun& run, const manager::DecryptedMessage& decrypted) {
  std::optional<protocol::Omemo2OptOut> opt_out;
  for (const auto& payload : decrypted.payloads) {
    if (payload.name() != "opt-out" || payload.ns() != kOmemo2Ns) continue;
    auto read = protocol::read_omemo2_opt_out(payload);
    if (read && *read) opt_out = std::move(**read);
    break;
  }
  if (!opt_out || !xmpp::BareJid::parse(run.account)) co_return;
  if (!run.message.attr("from")) co_return;
  const OptOutRequest request{run.account, run.chat_jid, run.message_time,
                              opt_out->reason.value_or("")};
  auto recording = request.record(run.pool);
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    base::log::warn(kDecryptLogTarget, "OMEMO 2 opt-out: persist failed: {}",
                    recorded.error().to_string());
    co_return;
  }
  // `record` gives false when the stored opt-out is as recent or newer. An old request delivered
  // again therefore raises no second event.
  if (*recorded) {
    run.events.do_send(events::PublishEvent::from(
        events::Omemo2OptOut{.contact_jid = request.contact, .reason = request.reason}));
  }
}

// Keeps the sender's device list current: unknown senders are subscribed to and fetched, a
// device missing from a known list triggers a refetch at most every 300 s.
rt::Task<void> device_list_upkeep(const DecryptRun& run, manager::OmemoManager& engine) {
  auto knowing = engine.known_devices(run.sender, run.ns());
  const std::vector<std::uint32_t> known = co_await std::move(knowing);
  // An empty list means that nothing is known about the sender in this OMEMO version. This path
  // does not go through the 300 s claim, which guards the refetch of a known list.
  if (known.empty()) {
    auto subscribing = engine.subscribe_device_list(run.sender);
    co_await std::move(subscribing);
    auto fetching = engine.fetch_device_list(run.sender, run.ns());
    (void)co_await std::move(fetching);
    co_return;
  }
  const auto sid = protocol::sender_device_id(run.encrypted);
  if (!sid || std::ranges::find(known, *sid) != known.end()) co_return;
  // The claim must be the last test, because asking for it also takes it. Placed earlier, a
  // message from a listed device would use it up and hold back a refetch that is needed a moment
  // later.
  if (!claim_devicelist_refetch(run.account, run.omemo2, run.sender)) co_return;
  base::log::debug(kDecryptLogTarget,
                   "OMEMO {}: message from unlisted device {} of {}; refetching devicelist",
                   run.ns_text(), *sid, run.sender);
  auto fetching = engine.fetch_device_list(run.sender, run.ns());
  (void)co_await std::move(fetching);
}

// Another client of the account wrote to a peer in legacy OMEMO: the peer's devices without a
// session learn of this device.
rt::Task<void> announce_for_sent_copy(const DecryptRun& run, manager::OmemoManager& engine) {
  if (run.omemo2) co_return;
  const std::string peer = bare_text(run.message.attr("to"));
  // A copy without an addressee, or one sent to the account itself, has no peer to tell.
  if (peer.empty() || peer == run.account) co_return;
  auto loading = engine.load_device_list(peer, device::OmemoNamespace::Legacy);
  auto listed = co_await std::move(loading);
  // A list that fails to load is treated like an empty one, and the announcement is made. A failed
  // session check below has the opposite effect: `needed` stays false.
  bool needed = !listed || listed->empty();
  if (!needed) {
    const auto store = engine.store(device::OmemoNamespace::Legacy);
    auto checking = store.devices_without_session(peer);
    auto missing = co_await std::move(checking);
    needed = missing && !missing->empty();
  }
  if (!needed) co_return;
  auto subscribing = engine.subscribe_device_list(peer);
  co_await std::move(subscribing);
  auto announcing = engine.announce_to_peer(peer);
  if (auto announced = co_await std::move(announcing); !announced) {
    base::log::warn(kDecryptLogTarget, "OMEMO announce to {} failed: {}", peer,
                    announced.error().to_string());
  }
}

// Runs after successful and failed decryptions alike, before the message is routed or stored.
// After a failure just the device list upkeep and the announcement can happen, since the other
// steps need `succeeded`. Failures in these steps are at most logged and do not keep the message
// from being stored.
rt::Task<void> bookkeeping(const DecryptRun& run, manager::OmemoManager& engine,
                           const manager::DecryptedMessage& decrypted, bool succeeded) {
  const bool own_chat = run.chat_jid == run.account;
  if (succeeded && run.has_payload && decrypted.sender) {
    auto noticing = sender_trust_notice(run, engine, *decrypted.sender);
    co_await std::move(noticing);
  }
  // The translation parser reads a list of children, so the payloads are gathered under a holder
  // element that is used for nothing else.
  xmpp::Element held("payloads", "");
  for (const auto& payload : decrypted.payloads) held.append(payload);
  const bool translation = xmpp::xep::langtrans::parse_fastened(held.children()).has_value();
  // The mode should follow what the contact uses now. A delayed message shows an earlier choice
  // and could switch the chat back, and a fastened translation is an addition to another message.
  if (succeeded && !own_chat && !translation && !run.delayed) {
    auto following = follow_chat_mode(run);
    co_await std::move(following);
  }
  if (run.omemo2 && succeeded && !own_chat && !run.is_group) {
    auto opting = record_opt_out(run, decrypted);
    co_await std::move(opting);
  }
  // `own_chat` is false for rooms, so the upkeep there works on the resolved real JID of the
  // occupant and not on the room.
  if (!own_chat) {
    auto keeping = device_list_upkeep(run, engine);
    co_await std::move(keeping);
  }
  // The inner `from` is the account, which makes this its own chat, while the peer stands in `to`.
  // Delayed copies are left out, so a batch of old messages does not set off announcements.
  if (own_chat && run.kind == UnwrapKind::SentCarbon && !run.delayed && !run.is_group) {
    auto announcing = announce_for_sent_copy(run, engine);
    co_await std::move(announcing);
  }
}

// A copy of the message without its bodies, with `keep` deciding which children stay, and the
// decrypted payloads after them.
xmpp::Element rebuilt_message(const xmpp::Element& message,
                              const std::vector<xmpp::Element>& payloads, bool keep_all_clear,
                              bool omemo2) {
  xmpp::Element rebuilt(message.name(), message.ns(), message.attrs());
  for (const auto& child : message.children()) {
    // The clear body is typically a fallback text for clients without OMEMO. It must go, or it
    // would stand beside the decrypted one.
    if (child.name() == "body" && child.ns() == xmpp::ns::kClient) continue;
    if (is_omemo_encrypted(child)) continue;
    // With the filter on, a clear child of an OMEMO 2 message stays only if it is of a kind that
    // may travel outside the encryption. The others have to come from the decrypted payloads
    // appended below.
    if (!keep_all_clear && omemo2 && !protocol::is_sce_public_stanza_payload(child)) continue;
    rebuilt.append(child);
  }
  for (const auto& payload : payloads) rebuilt.append(payload);
  return rebuilt;
}

// Without a session address the message is dropped here. The provenance travels along because the
// rebuilt stanza no longer shows whether it arrived in a carbon.
void route_back(const DecryptRun& run, xmpp::Element message) {
  if (!run.actor) return;
  run.actor->do_send(messages::RouteDecryptedMessage{std::move(message), provenance_of(run.kind)});
}

// Trust messages, receipts and chat markers inside the encryption; true when the message is
// consumed. Receipts and markers go back to the session's inbound path, which applies them in
// their chat as it does in clear.
rt::Task<bool> handle_decrypted_control_payloads(const DecryptRun& run,
                                                 const manager::DecryptedMessage& decrypted) {
  // A failed decryption leaves the payloads empty too, so it passes through here and reaches the
  // storing step.
  if (decrypted.payloads.empty()) co_return false;
  if (auto claims = tessarin_proto::trust_message::parse(decrypted.payloads)) {
    // Once the payloads parse as a trust message, the answer is true whether or not the claims are
    // applied. A trust message in a room, without a known sender or without claims is dropped and
    // does not turn up as chat content.
    if (!decrypted.sender || run.is_group || claims->empty()) co_return true;
    if (!xmpp::BareJid::parse(run.account) || !xmpp::BareJid::parse(decrypted.sender->jid)) {
      co_return true;
    }
    auto applying = tessarin_proto::trust_message::apply_inbound(
        {run.pool, run.account, run.events}, *decrypted.sender, std::move(*claims));
    co_await std::move(applying);
    co_return true;
  }
  // This copy keeps the clear children in either version. It serves the test for receipts and
  // markers and, if one is found, is what gets routed back.
  xmpp::Element rebuilt = rebuilt_message(run.message, decrypted.payloads, true, run.omemo2);
  const bool receipt = inbound_msg::extract_receipt(rebuilt).has_value();
  // "markable" merely asks the receiver for markers. It comes with ordinary messages, so counting
  // it would take their text away from the storing step.
  const bool marker = std::ranges::any_of(rebuilt.children(), [](const xmpp::Element& child) {
    return child.ns() == "urn:xmpp:chat-markers:0" && child.name() != "markable";
  });
  if (!receipt && !marker) co_return false;
  route_back(run, std::move(rebuilt));
  co_return true;
}

// Builds, stores and announces a decrypted message with a body (or a shared file, or one that
// could not be decrypted); one without goes back to the session's inbound path.
rt::Task<void> store_plaintext(const DecryptRun& run, omemo::OmemoDecryptJob& job,
                               const manager::DecryptedMessage& decrypted,
                               MessageEncryptionState state) {
  const bool succeeded = state != MessageEncryptionState::DecryptionError;
  const bool shares_file = std::ranges::any_of(decrypted.payloads, [](const xmpp::Element& p) {
    return p.name() == "file-sharing" && p.ns() == "urn:xmpp:sfs:0";
  });
  // Four outcomes: decrypted text is used as it is; a shared file without text gets an empty body,
  // so that it is still stored; a failure gets the fixed undecryptable text; and a success with
  // neither, such as a lone chat state, stays without a body and is routed back.
  std::optional<std::string> body;
  if (!decrypted.body.empty()) {
    body = decrypted.body;
  } else if (succeeded && shares_file) {
    body = std::string();
  } else if (!succeeded) {
    body = std::string(kUndecryptableBody);
  }
  // Legacy OMEMO encrypts the text alone, so its other children are expected in clear and are all
  // kept. For OMEMO 2 the filter is on.
  xmpp::Element rebuilt = rebuilt_message(run.message, decrypted.payloads, !run.omemo2, run.omemo2);
  if (!body) {
    route_back(run, std::move(rebuilt));
    co_return;
  }
  if (!body->empty()) {
    // The language is written just when there are further bodies to tell apart. A single text goes
    // in unmarked and reads like an ordinary message.
    if (decrypted.extra_bodies.empty() || decrypted.body_lang.empty()) {
      rebuilt.append(xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(*body));
    } else {
      rebuilt.append(xmpp::Element("body", std::string(xmpp::ns::kClient))
                         .set_attr("xml:lang", decrypted.body_lang)
                         .append_text(*body));
    }
    for (const auto& [lang, text] : decrypted.extra_bodies) {
      xmpp::Element extra("body", std::string(xmpp::ns::kClient));
      if (!lang.empty()) extra.set_attr("xml:lang", lang);
      rebuilt.append(std::move(extra.append_text(text)));
    }
  }
  // Both values are read from the rebuilt message, so that a receipt request or a correction
  // carried inside the encryption is seen as well.
  const auto ack = inbound_msg::AckContext::capture(rebuilt);
  const std::optional<std::string> correction = inbound_msg::extract_replace(rebuilt);

  // The stored record, as the inbound engine builds it for a message in clear.
  std::string own_nick;
  if (run.is_group) {
    if (auto room = inbound_msg::effective_room_jid_for_message(rebuilt)) {
      auto reading =
          tessarin_data::db::chat::persisted_room_nick_for_chat(run.pool, run.account, *room);
      if (auto nick = co_await std::move(reading); nick && *nick) own_nick = std::move(**nick);
    }
  }
  // Resolving needs the raw database handle, so it runs inside the pool. `rebuilt` is captured by
  // reference and must not change until this has been awaited.
  auto resolving = run.pool.run(
      [&](SQLite::Database& db) -> base::Result<tessarin_proto::engine::inbound::InboundStanza> {
        return tessarin_proto::engine::inbound::InboundStanza::resolve(rebuilt, run.account, db);
      });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return;
  inbound_msg::MessageRouteContext context{
      .own_bare_jid = run.account,
      .own_room_nick = own_nick,
      .chat_hint = resolved->chat,
      .provenance = provenance_of(run.kind),
  };
  std::optional<XmppMessage> built =
      inbound_msg::build_xmpp_message_with_context_inner(rebuilt, context, true);
  if (!built) co_return;
  XmppMessage message = std::move(*built);
  // The builder worked on a stanza that now looks unencrypted, so state and mode are set by hand
  // afterwards. A text with a time mismatch thus keeps its content and its mark.
  message.encryption_state = state;
  message.encryption_mode =
      run.omemo2 ? ChatEncryptionMode::Omemo2 : ChatEncryptionMode::OmemoLegacy;

  // A translation is attached to a message that exists already. The run ends here, before
  // acknowledgements and storage, so it does not become a chat message of its own.
  if (auto translation = inbound_msg::extract_fastened_translation(rebuilt, context.identity())) {
    translation->encrypted = true;
    auto applying =
        inbound::apply_translation_attachments(run.pool, run.account, {std::move(*translation)},
                                               run.events, tessarin_core::time::now_unix());
    co_await std::move(applying);
    co_return;
  }
  auto photo = inbound::load_message_sender_photo(run.pool, run.account, message);
  co_await std::move(photo);

  // A carbon is a copy of traffic of another client, and a delayed message is old, so neither is
  // answered from here.
  if (run.kind == UnwrapKind::Direct && !run.delayed) {
    for (auto& reply : ack.build_replies(message)) {
      auto sealing = job.transport.seal_chat(std::move(reply));
      auto sealed = co_await std::move(sealing);
      // A reply that could not be sealed is skipped and not sent in clear. The loop goes on with
      // the next one.
      if (!sealed) {
        base::log::warn(kDecryptLogTarget, "OMEMO delivery ack encrypt failed: {}",
                        sealed.error().to_string());
        continue;
      }
      if (auto sent = job.transport.sender.send_stanza(std::move(*sealed)); !sent) {
        base::log::warn(kDecryptLogTarget, "OMEMO delivery ack send failed: {}",
                        sent.error().to_string());
      }
    }
  }

  // The id is replaced after the replies are built, so these still see the id of the correcting
  // message. From here the id names the message to change, and the run ends without storing a
  // second row.
  if (correction) {
    message.id = *correction;
    message.edited = true;
    auto correcting = persist::persist_corrections_task(run.account, run.events, {message});
    co_await std::move(correcting);
    co_return;
  }

  // In a room the message shows a nickname. The real JID found earlier is added here, and if no
  // real name is set yet, the roster supplies one.
  if (run.is_group && !message.is_outgoing) {
    if (auto real = xmpp::BareJid::parse(run.sender)) message.real_sender_jid = std::move(*real);
    if (message.real_sender_name.empty()) {
      auto naming = run.pool.run([&](SQLite::Database& db) -> base::Result<std::string> {
        // NULLIF turns an empty text into NULL and COALESCE takes the first value left. An empty
        // local_nick with the name "Anna" gives "Anna"; if both are empty the result is an empty
        // string, the same as for a sender missing from the roster.
        SQLite::Statement query(db,
                                "SELECT COALESCE(NULLIF(local_nick, ''), NULLIF(name, ''), '')"
                                " FROM roster WHERE account = ?1 AND jid = ?2 LIMIT 1");
        query.bind(1, run.account);
        query.bind(2, run.sender);
        if (!query.executeStep()) return std::string();
        return query.getColumn(0).getString();
      });
      if (auto name = co_await std::move(naming); name) message.real_sender_name = std::move(*name);
    }
  }

  // Stored beside the own message, never over it.
  if (run.reuses_own_id) {
    // Putting the chat in front makes the id differ from the own message's. In chat b@y with id 42
    // and no stanza id this gives "b@y#42"; a stanza id, when present, is used in place of 42.
    message.id =
        message.chat_id.str() + "#" + (message.stanza_id.empty() ? message.id : message.stanza_id);
  }
  const persist::PersistCtx ctx{run.pool, run.events, run.account};
  // Storing is awaited before the announcement, which takes `message` away by move. Nothing may
  // read it after that.
  auto storing = ctx.persist_one_live_message(message, !message.is_outgoing);
  co_await std::move(storing);
  policy::publish_stored_message(
      run.events, std::move(message),
      run.kind == UnwrapKind::ReceivedCarbon || run.kind == UnwrapKind::MentionForward);
}

// One entry for each account, OMEMO version and sender that had a refetch. `claimed` must be
// touched only with `mutex` held. Entries are overwritten but not removed, and they are lost when
// the process ends, so the first refetch after a start is granted.
struct RefetchTable {
  std::mutex mutex;
  std::map<std::string, std::int64_t> claimed;
};

// A local static is built on first use, and the language makes that step thread-safe. The one
// table serves all accounts of the process, which is why the account is part of the key.
RefetchTable& DEVICELIST_REFETCHED() {
  static RefetchTable table;
  return table;
}

}  // namespace

// Takes the current time and leaves the decision to the overload below, which can be called with a
// chosen time. A true result has already recorded the claim, so the caller is expected to go on
// and fetch.
bool claim_devicelist_refetch(std::string_view account, bool omemo2, std::string_view sender) {
  return claim_devicelist_refetch(account, omemo2, sender, tessarin_core::time::now_unix());
}

bool claim_devicelist_refetch(std::string_view account, bool omemo2, std::string_view sender,
                              std::int64_t now) {
  std::string key(account);
  // The separator keeps neighbouring fields apart. Joined directly, "ab" with "c" and "a" with
  // "bc" would give the same key.
  key += '\x01';
  key += omemo2 ? kOmemo2Ns : kLegacyNs;
  key += '\x01';
  key += sender;
  RefetchTable& table = DEVICELIST_REFETCHED();
  // The lock covers both the lookup and the write, so of two callers asking for the same key at
  // once just one is told to fetch.
  std::lock_guard lock(table.mutex);
  auto found = table.claimed.find(key);
  // After a claim at 1000, a call at 1299 is refused and one at 1300 is granted. A call at 990,
  // after the clock was set back, is refused as well, until the clock has passed the old claim by
  // the full spacing.
  if (found != table.claimed.end() &&
      (now < found->second || now - found->second < kRefetchSpacing)) {
    return false;
  }
  table.claimed[key] = now;
  return true;
}

rt::Task<base::Result<bool>> OptOutRequest::record(tessarin_data::db::Pool pool) const {
  // The lambda uses the request through `this`, so the request must live until the returned task
  // has finished. record_opt_out keeps it in its frame for that.
  auto writing = pool.run([this](SQLite::Database& db) -> base::Result<bool> {
    // A second opt-out from the same contact replaces the row only if it is newer than the
    // confirmation or, without one, than the stored request. With a request at 100 confirmed at
    // 200, one from 150 changes nothing, while one from 250 is written and clears the
    // confirmation. An equal time changes nothing, so a repeated delivery has no effect.
    SQLite::Statement statement(
        db,
        "INSERT INTO omemo2_opt_out (account, contact_jid, reason, received_at) VALUES"
        " (?1, ?2, ?3, ?4) ON CONFLICT (account, contact_jid) DO UPDATE SET"
        " reason = excluded.reason, received_at = excluded.received_at, confirmed_at = NULL"
        " WHERE excluded.received_at > COALESCE(omemo2_opt_out.confirmed_at,"
        " omemo2_opt_out.received_at)");
    statement.bind(1, account);
    statement.bind(2, contact);
    statement.bind(3, reason);
    statement.bind(4, received_at);
    // exec gives the number of rows changed, which is 0 when the condition of the update held it
    // back. The result therefore means "new or newer", not "no error".
    return statement.exec() > 0;
  });
  co_return co_await std::move(writing);
}

// The object has no state of its own, so a fresh one for each call behaves the same as a shared
// one.
std::shared_ptr<omemo::InboundDecryptor> session_decryptor() {
  return std::make_shared<SessionDecryptor>();
}

// Takes one job from the received stanza to the stored message. The order matters: the check for a
// stored copy comes before decryption, since OMEMO message keys are meant for one use and a repeat
// would look like a failure. The sender must be known before decrypting, and bookkeeping comes
// before the steps that may consume the message. Every early return ends the job without reporting
// to the caller; the reason is at most logged or shown as feedback.
rt::Task<void> decrypt_inbound_message(omemo::OmemoDecryptJob job) {
  // Read from the outer stanza before unwrapping, because a delay on the carbon itself would not
  // be seen on the inner message.
  const std::optional<std::int64_t> delay_stamp = first_delay_millis(job.message);
  policy::UnwrappedMessage unwrapped = policy::unwrap_carbon(job.message, job.own_bare);
  const xmpp::Element* encrypted = nullptr;
  for (const auto& child : unwrapped.message.children()) {
    if (is_omemo_encrypted(child)) {
      encrypted = &child;
      break;
    }
  }
  if (encrypted == nullptr) co_return;

  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kDecryptLogTarget, "OMEMO decrypt: db open failed: {}",
                    pool.error().to_string());
    co_return;
  }
  // The message is copied and not moved, because `encrypted` still points into
  // `unwrapped.message`. The run keeps its own copy of the element, so nothing depends on that
  // pointer later.
  DecryptRun run{
      .account = job.own_bare,
      .message = unwrapped.message,
      .encrypted = *encrypted,
      .kind = unwrapped.kind,
      .omemo2 = encrypted->ns() == kOmemo2Ns,
      .chat_jid = bare_text(unwrapped.message.attr("from")),
      .stanza_id = std::string(unwrapped.message.attr("id").value_or("")),
      .is_group = xmpp::message_type(unwrapped.message) == xmpp::MessageType::Groupchat,
      .delayed = delay_stamp.has_value(),
      .has_payload = encrypted->child("payload", encrypted->ns()) != nullptr,
      .pool = std::move(*pool),
      .events = job.events,
      .actor = job.self_addr,
      .transport = &job.transport,
  };

  auto checking_stored = already_stored(run);
  if (co_await std::move(checking_stored)) co_return;

  // The engine borrows nothing from the checks before it, and a message that is already stored
  // never gets as far as building one.
  manager::OmemoManager engine(run.account, run.pool, job.transport);
  auto checking_copy = is_own_omemo_copy(run, engine);
  if (co_await std::move(checking_copy)) {
    base::log::debug(kDecryptLogTarget, "OMEMO decrypt: dropping our own device's copy of {}",
                     run.stanza_id);
    co_return;
  }
  // A room stanza names just the occupant, while OMEMO keys belong to real accounts. Without the
  // real JID there is nothing to decrypt with, so the user gets a notice and the run ends.
  if (run.is_group) {
    auto resolving = resolve_room_sender(run, job);
    auto sender = co_await std::move(resolving);
    if (!sender) {
      const std::string from(run.message.attr("from").value_or(""));
      base::log::warn(kDecryptLogTarget, "OMEMO decrypt: unknown real JID for group occupant {}",
                      from);
      auto telling = policy::publish_omemo_undecryptable_feedback(
          run.pool, run.account, run.events, run.chat_jid, run.message, policy::occupant_nick(from),
          "unknown OMEMO sender identity.");
      co_await std::move(telling);
      co_return;
    }
    run.sender = std::move(*sender);
  } else {
    run.sender = run.chat_jid;
  }

  const std::optional<std::int64_t> inner_delay = first_delay_millis(run.message);
  const std::int64_t now_ms = tessarin_core::time::now_unix_millis();
  run.message_time = delay_stamp.value_or(inner_delay.value_or(now_ms));
  // The time to verify against is the inner delay or the current time. The outer delay, which
  // message_time prefers, is not used here. A room message is checked against the room as
  // recipient, others against the bare `to`.
  manager::SceVerificationContext sce{
      .sender = run.sender,
      .recipient = run.is_group ? run.chat_jid : bare_text(run.message.attr("to")),
      .send_time = std::chrono::system_clock::time_point(
          std::chrono::milliseconds(inner_delay.value_or(now_ms))),
      .is_group = run.is_group,
  };
  // A stanza without a `to` is taken as addressed to the account, so the check has a recipient to
  // compare.
  if (sce.recipient.empty()) sce.recipient = run.account;

  auto decrypting = engine.decrypt(
      run.sender, run.encrypted, sce,
      run.delayed ? manager::LegacyRepairMode::Deferred : manager::LegacyRepairMode::Immediate);
  auto outcome = co_await std::move(decrypting);
  manager::DecryptedMessage decrypted;
  MessageEncryptionState state = MessageEncryptionState::Encrypted;
  // Success without a value means that the message was already claimed. If its row is there by now
  // it is announced again; otherwise a log line is all that remains. The id may be empty, and then
  // there is no row to look for.
  if (outcome && !*outcome) {
    if (!run.stanza_id.empty()) {
      auto scoping = stored_scope(run);
      const StoredScope scope = co_await std::move(scoping);
      auto republishing = republish_stored(run, scope.chat);
      if (co_await std::move(republishing)) co_return;
    }
    base::log::warn(kDecryptLogTarget, "OMEMO decrypt from {}: claimed but no stored row id={}",
                    run.sender, run.stanza_id);
    co_return;
  }
  if (!outcome) {
    // A control stanza holds no text the user would miss, so its failure leaves no notice and no
    // placeholder in the chat.
    if (policy::is_undecryptable_control_stanza(run.message)) {
      base::log::debug(kDecryptLogTarget, "OMEMO decrypt: dropping control stanza from {}",
                       run.sender);
      co_return;
    }
    base::log::warn(kDecryptLogTarget, "OMEMO decrypt from {} failed: {}", run.sender,
                    outcome.error().to_string());
    // The notice is limited to live messages with content. A delayed one with content still gets
    // its placeholder below, so fetching old messages does not fill the chat with notices.
    if (!run.delayed && run.has_payload) {
      const std::string from(run.message.attr("from").value_or(""));
      auto telling = policy::publish_omemo_undecryptable_feedback(
          run.pool, run.account, run.events, run.chat_jid, run.message,
          run.is_group ? std::optional<std::string>(policy::occupant_nick(from)) : std::nullopt,
          policy::decrypt_failure_reason(outcome.error()));
      co_await std::move(telling);
    }
    // `decrypted` stays empty on this path. With this state store_plaintext puts the fixed
    // undecryptable text in its place.
    state = MessageEncryptionState::DecryptionError;
  } else {
    decrypted = std::move(**outcome);
    // A time mismatch still counts as a success: the text is kept and stored, and the state
    // carries the mark.
    if (decrypted.sce_time_mismatch) state = MessageEncryptionState::EncryptedTimeMismatch;
  }
  const bool succeeded = state != MessageEncryptionState::DecryptionError;

  // Done before the control payloads are handled, so a receipt or trust message also keeps mode,
  // trust notices and device lists up to date.
  auto keeping = bookkeeping(run, engine, decrypted, succeeded);
  co_await std::move(keeping);
  auto controlling = handle_decrypted_control_payloads(run, decrypted);
  if (co_await std::move(controlling)) co_return;
  // Without a payload there was no text to decrypt. Stopping here keeps a failed key-only message
  // from being stored as undecryptable.
  if (!run.has_payload) co_return;
  auto storing = store_plaintext(run, job, decrypted, state);
  co_await std::move(storing);
}

}  // namespace tessarin_session::actor::ops::encryption
