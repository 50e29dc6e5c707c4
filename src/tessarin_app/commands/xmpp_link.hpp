/*
 * Turns the address of a session actor into a set of optional, typed recipients and gives commands
 * the helpers to use them. XmppLink::of decides at compile time, message by message, whether the
 * actor's type has a fitting handler, and fills the field or leaves it empty. A command picks a
 * field through link_recipient, which also covers having no link at all, then passes the result to
 * ask_session when it needs the reply or to tell_session when it does not. An empty recipient thus
 * carries both kinds of absence: asking reports a closed mailbox, telling does nothing.
 */
#pragma once

// The session actor as the command actor sees it: one recipient per session message that a
// command sends. Made from the address of any actor that handles them, so that tests drive the
// commands against a stand-in session. A message whose handler the session does not have (yet)
// has no recipient: the command answers as it does without a session.

#include <optional>
#include <string>
#include <utility>

#include "rt/actor.hpp"
#include "tessarin_session/actor/messages.hpp"
#include "tessarin_session/actor/messages/account_services.hpp"
#include "tessarin_session/actor/messages/contacts.hpp"
#include "tessarin_session/actor/messages/facade.hpp"
#include "tessarin_session/actor/messages/provider.hpp"
#include "tessarin_session/actor/messages/room_commands.hpp"
#include "tessarin_session/actor/messages/room_requests.hpp"
#include "tessarin_session/actor/messages/services.hpp"

namespace tessarin_app::commands {

// Empty means that the session's type has no handler for M. That is settled when the program is
// compiled, so a filled recipient does not tell whether the session is still running: a send
// through it can fail all the same.
template <class M>
using XmppRecipient = std::optional<rt::Recipient<M>>;

// A recipient of M when the actor A handles it, else none.
template <class M, class A>
XmppRecipient<M> xmpp_recipient_if_handled(const rt::Addr<A>& session) {
  // Tests whether the call a.handle(M, Context&) would compile, not whether a handler names M
  // exactly: a handler whose parameter M converts to counts too, while one that is private or
  // takes a different context does not. A wrong signature in the session therefore gives no
  // compile error here; the message just reads as unhandled and its field stays empty.
  if constexpr (requires(A & a, M m, typename A::Context & c) { a.handle(std::move(m), c); }) {
    // Instantiated only when the test holds, so an actor without a handler for M still compiles:
    // the recipient's constructor is not even looked at for it.
    return rt::Recipient<M>(session);
  } else {
    // The address is not used on this branch; the result depends on the type A alone.
    return std::nullopt;
  }
}

// A plain aggregate of independent optionals. A default-made link is valid and has no recipients,
// and through link_recipient it behaves just as a missing link does. A new session message needs
// three things: its header included above, a field here, and an initializer in of() at the same
// place in the order. Without the initializer the field is empty for every session that of() is
// given, even one that handles the message.
struct XmppLink {
  // Accounts, sign-in and registration.
  XmppRecipient<tessarin_session::actor::messages::LoginProfile> login_profile;
  // The field's type names its one message, and ask_session and tell_session deduce M from the
  // recipient and the message alike. Passing list_accounts together with a ConnectAccount message
  // therefore does not compile.
  XmppRecipient<tessarin_session::actor::messages::ListAccounts> list_accounts;
  XmppRecipient<tessarin_session::actor::messages::ConnectAccount> connect_account;
  XmppRecipient<tessarin_session::actor::messages::RemoveAccount> remove_account;
  XmppRecipient<tessarin_session::actor::messages::DeleteServerAccount> delete_server_account;
  XmppRecipient<tessarin_session::actor::messages::ForgetSavedProfile> forget_saved_profile;
  // The command actor's own Shutdown handler does not use this recipient: it sets its flag and
  // stops its context. Whoever wants the session to end as well has to send this message
  // separately.
  XmppRecipient<tessarin_session::actor::messages::DisconnectAndShutdown> disconnect_and_shutdown;
  XmppRecipient<tessarin_session::actor::messages::StartIbrFlow> start_ibr_flow;
  XmppRecipient<tessarin_session::actor::messages::SubmitIbrForm> submit_ibr_form;
  // Starting, submitting and cancelling are looked up one by one, so a session that handles
  // StartIbrFlow may still leave this field empty. Check the recipient that is about to be used,
  // not a neighbour.
  XmppRecipient<tessarin_session::actor::messages::CancelIbrFlow> cancel_ibr_flow;
  // Lifecycle.
  XmppRecipient<tessarin_session::actor::messages::SuspendDisconnect> suspend_disconnect;
  // Independent of suspend_disconnect: one being filled does not promise the other.
  XmppRecipient<tessarin_session::actor::messages::SuspendReconnect> suspend_reconnect;
  // Bound to GetSessionStatus; the field drops the verb, as chat_encryption_info does further
  // down.
  XmppRecipient<tessarin_session::actor::messages::GetSessionStatus> session_status;
  // Presence, client state and attention.
  XmppRecipient<tessarin_session::actor::messages::SendPresence> send_presence;
  XmppRecipient<tessarin_session::actor::messages::SetClientState> set_client_state;
  XmppRecipient<tessarin_session::actor::messages::SetSelfPresence> set_self_presence;
  XmppRecipient<tessarin_session::actor::messages::SendAttention> send_attention;
  // Roster and subscriptions.
  XmppRecipient<tessarin_session::actor::messages::SubscribePresence> subscribe_presence;
  XmppRecipient<tessarin_session::actor::messages::AddRosterContact> add_roster_contact;
  XmppRecipient<tessarin_session::actor::messages::UnsubscribePresence> unsubscribe_presence;
  XmppRecipient<tessarin_session::actor::messages::RemoveContact> remove_contact;
  XmppRecipient<tessarin_session::actor::messages::SetContactName> set_contact_name;
  XmppRecipient<tessarin_session::actor::messages::ApproveSubscription> approve_subscription;
  XmppRecipient<tessarin_session::actor::messages::DeclineSubscription> decline_subscription;
  XmppRecipient<tessarin_session::actor::messages::ClassifyEntity> classify_entity;
  // Blocking.
  XmppRecipient<tessarin_session::actor::messages::BlockJid> block_jid;
  XmppRecipient<tessarin_session::actor::messages::UnblockJid> unblock_jid;
  // Unlike session_status, this field keeps the verb of its message, so look up a field by its
  // type rather than derive its name from a message.
  XmppRecipient<tessarin_session::actor::messages::GetBlockList> get_block_list;
  // The server and the push path.
  XmppRecipient<tessarin_session::actor::messages::RequestProviderFeatureSupport>
      provider_feature_support;
  // This field and its two neighbours leave out the "Request" with which their messages begin.
  XmppRecipient<tessarin_session::actor::messages::RequestPushPreconditions> push_preconditions;
  XmppRecipient<tessarin_session::actor::messages::RequestServerInfo> server_info;
  // Messages and the actions on them.
  XmppRecipient<tessarin_session::actor::messages::SendMessage> send_message;
  // Bound to DiscoverHttpUploadService; the shorter field name leaves out "Http".
  XmppRecipient<tessarin_session::actor::messages::DiscoverHttpUploadService>
      discover_upload_service;
  XmppRecipient<tessarin_session::actor::messages::EditTextMessage> edit_text_message;
  XmppRecipient<tessarin_session::actor::messages::RetractMessage> retract_message;
  XmppRecipient<tessarin_session::actor::messages::ModerateMessage> moderate_message;
  XmppRecipient<tessarin_session::actor::messages::SendReaction> send_reaction;
  // Plural in both the field and the message, and separate from send_message: a session can accept
  // new messages and yet have no handler for retries.
  XmppRecipient<tessarin_session::actor::messages::RetrySends> retry_sends;
  XmppRecipient<tessarin_session::actor::messages::MarkDisplayed> mark_displayed;
  XmppRecipient<tessarin_session::actor::messages::SendLiveLocationStop> send_live_location_stop;

  // Group chats.
  XmppRecipient<tessarin_session::actor::messages::JoinMuc> join_muc;
  XmppRecipient<tessarin_session::actor::messages::LeaveMuc> leave_muc;
  // Not interchangeable with leave_muc: the two carry different message types, and the field that
  // a command picks decides which handler of the session runs.
  XmppRecipient<tessarin_session::actor::messages::DisconnectMuc> disconnect_muc;
  XmppRecipient<tessarin_session::actor::messages::RemoveBookmark> remove_bookmark;
  // Filled independently of remove_bookmark, so a command that needs both has to allow for either
  // being absent.
  XmppRecipient<tessarin_session::actor::messages::RepublishBookmark> republish_bookmark;
  XmppRecipient<tessarin_session::actor::messages::SyncRoomOnOpen> sync_room_on_open;
  XmppRecipient<tessarin_session::actor::messages::ListCreateGroupServices>
      list_create_group_services;
  XmppRecipient<tessarin_session::actor::messages::CreateGroup> create_group;
  XmppRecipient<tessarin_session::actor::messages::InviteToGroup> invite_to_group;
  XmppRecipient<tessarin_session::actor::messages::ResolveMucRoomInfo> resolve_muc_room_info;
  XmppRecipient<tessarin_session::actor::messages::FetchRoomActivity> fetch_room_activity;
  // Contacts.
  XmppRecipient<tessarin_session::actor::messages::FetchLastSeen> fetch_last_seen;
  XmppRecipient<tessarin_session::actor::messages::ContactHasBlog> contact_has_blog;
  // Channels.
  XmppRecipient<tessarin_session::actor::messages::BrowseChannelService> browse_channel_service;
  XmppRecipient<tessarin_session::actor::messages::FetchChannelNodeAvatar>
      fetch_channel_node_avatar;
  XmppRecipient<tessarin_session::actor::messages::FollowChannel> follow_channel;
  XmppRecipient<tessarin_session::actor::messages::UnfollowChannel> unfollow_channel;
  XmppRecipient<tessarin_session::actor::messages::RefreshChannel> refresh_channel;
  // Encryption.
  XmppRecipient<tessarin_session::actor::messages::GetChatEncryptionInfo> chat_encryption_info;
  XmppRecipient<tessarin_session::actor::messages::SetChatEncryptionMode> set_chat_encryption_mode;
  // Easy to confuse with auto_detect_encryption_on_open below. They are bound to different
  // messages, and since M is part of the type, a mix-up with the message being sent is caught by
  // the compiler.
  XmppRecipient<tessarin_session::actor::messages::AutoDetectChatEncryption>
      auto_detect_chat_encryption;
  XmppRecipient<tessarin_session::actor::messages::AutoDetectEncryptionOnOpen>
      auto_detect_encryption_on_open;
  XmppRecipient<tessarin_session::actor::messages::RefreshOmemoDevices> refresh_omemo_devices;
  // The "2" belongs to this message's name; the neighbouring refresh and retry messages carry
  // none.
  XmppRecipient<tessarin_session::actor::messages::ResetOmemo2Sessions> reset_omemo2_sessions;
  XmppRecipient<tessarin_session::actor::messages::RetryOmemoFingerprint> retry_omemo_fingerprint;
  XmppRecipient<tessarin_session::actor::messages::SendTrustMessage> send_trust_message;

  template <class A>
  static XmppLink of(const rt::Addr<A>& session) {
    // With A only declared every message would read as unhandled, and the linker may keep that
    // empty link for every caller in the program.
    static_assert(sizeof(A) > 0, "XmppLink::of needs the session actor's full definition");
    namespace m = tessarin_session::actor::messages;
    // Designated initializers must follow the declaration order of the fields, so moving a field
    // means moving its line here too, or the code no longer compiles. Leaving a line out is legal,
    // though: that field becomes an empty optional and its message is treated as unhandled. Each
    // line repeats the message type that the field was declared with, so change both together.
    return XmppLink{
        .login_profile = xmpp_recipient_if_handled<m::LoginProfile>(session),
        .list_accounts = xmpp_recipient_if_handled<m::ListAccounts>(session),
        .connect_account = xmpp_recipient_if_handled<m::ConnectAccount>(session),
        .remove_account = xmpp_recipient_if_handled<m::RemoveAccount>(session),
        .delete_server_account = xmpp_recipient_if_handled<m::DeleteServerAccount>(session),
        .forget_saved_profile = xmpp_recipient_if_handled<m::ForgetSavedProfile>(session),
        .disconnect_and_shutdown = xmpp_recipient_if_handled<m::DisconnectAndShutdown>(session),
        .start_ibr_flow = xmpp_recipient_if_handled<m::StartIbrFlow>(session),
        .submit_ibr_form = xmpp_recipient_if_handled<m::SubmitIbrForm>(session),
        .cancel_ibr_flow = xmpp_recipient_if_handled<m::CancelIbrFlow>(session),
        .suspend_disconnect = xmpp_recipient_if_handled<m::SuspendDisconnect>(session),
        .suspend_reconnect = xmpp_recipient_if_handled<m::SuspendReconnect>(session),
        .session_status = xmpp_recipient_if_handled<m::GetSessionStatus>(session),
        .send_presence = xmpp_recipient_if_handled<m::SendPresence>(session),
        .set_client_state = xmpp_recipient_if_handled<m::SetClientState>(session),
        .set_self_presence = xmpp_recipient_if_handled<m::SetSelfPresence>(session),
        .send_attention = xmpp_recipient_if_handled<m::SendAttention>(session),
        .subscribe_presence = xmpp_recipient_if_handled<m::SubscribePresence>(session),
        .add_roster_contact = xmpp_recipient_if_handled<m::AddRosterContact>(session),
        .unsubscribe_presence = xmpp_recipient_if_handled<m::UnsubscribePresence>(session),
        .remove_contact = xmpp_recipient_if_handled<m::RemoveContact>(session),
        .set_contact_name = xmpp_recipient_if_handled<m::SetContactName>(session),
        .approve_subscription = xmpp_recipient_if_handled<m::ApproveSubscription>(session),
        .decline_subscription = xmpp_recipient_if_handled<m::DeclineSubscription>(session),
        .classify_entity = xmpp_recipient_if_handled<m::ClassifyEntity>(session),
        .block_jid = xmpp_recipient_if_handled<m::BlockJid>(session),
        .unblock_jid = xmpp_recipient_if_handled<m::UnblockJid>(session),
        .get_block_list = xmpp_recipient_if_handled<m::GetBlockList>(session),
        .provider_feature_support =
            xmpp_recipient_if_handled<m::RequestProviderFeatureSupport>(session),
        .push_preconditions = xmpp_recipient_if_handled<m::RequestPushPreconditions>(session),
        .server_info = xmpp_recipient_if_handled<m::RequestServerInfo>(session),
        .send_message = xmpp_recipient_if_handled<m::SendMessage>(session),
        .discover_upload_service = xmpp_recipient_if_handled<m::DiscoverHttpUploadService>(session),
        .edit_text_message = xmpp_recipient_if_handled<m::EditTextMessage>(session),
        .retract_message = xmpp_recipient_if_handled<m::RetractMessage>(session),
        .moderate_message = xmpp_recipient_if_handled<m::ModerateMessage>(session),
        .send_reaction = xmpp_recipient_if_handled<m::SendReaction>(session),
        .retry_sends = xmpp_recipient_if_handled<m::RetrySends>(session),
        .mark_displayed = xmpp_recipient_if_handled<m::MarkDisplayed>(session),
        .send_live_location_stop = xmpp_recipient_if_handled<m::SendLiveLocationStop>(session),
        .join_muc = xmpp_recipient_if_handled<m::JoinMuc>(session),
        .leave_muc = xmpp_recipient_if_handled<m::LeaveMuc>(session),
        .disconnect_muc = xmpp_recipient_if_handled<m::DisconnectMuc>(session),
        .remove_bookmark = xmpp_recipient_if_handled<m::RemoveBookmark>(session),
        .republish_bookmark = xmpp_recipient_if_handled<m::RepublishBookmark>(session),
        .sync_room_on_open = xmpp_recipient_if_handled<m::SyncRoomOnOpen>(session),
        .list_create_group_services =
            xmpp_recipient_if_handled<m::ListCreateGroupServices>(session),
        .create_group = xmpp_recipient_if_handled<m::CreateGroup>(session),
        .invite_to_group = xmpp_recipient_if_handled<m::InviteToGroup>(session),
        .resolve_muc_room_info = xmpp_recipient_if_handled<m::ResolveMucRoomInfo>(session),
        .fetch_room_activity = xmpp_recipient_if_handled<m::FetchRoomActivity>(session),
        .fetch_last_seen = xmpp_recipient_if_handled<m::FetchLastSeen>(session),
        .contact_has_blog = xmpp_recipient_if_handled<m::ContactHasBlog>(session),
        .browse_channel_service = xmpp_recipient_if_handled<m::BrowseChannelService>(session),
        .fetch_channel_node_avatar = xmpp_recipient_if_handled<m::FetchChannelNodeAvatar>(session),
        .follow_channel = xmpp_recipient_if_handled<m::FollowChannel>(session),
        .unfollow_channel = xmpp_recipient_if_handled<m::UnfollowChannel>(session),
        .refresh_channel = xmpp_recipient_if_handled<m::RefreshChannel>(session),
        .chat_encryption_info = xmpp_recipient_if_handled<m::GetChatEncryptionInfo>(session),
        .set_chat_encryption_mode = xmpp_recipient_if_handled<m::SetChatEncryptionMode>(session),
        .auto_detect_chat_encryption =
            xmpp_recipient_if_handled<m::AutoDetectChatEncryption>(session),
        .auto_detect_encryption_on_open =
            xmpp_recipient_if_handled<m::AutoDetectEncryptionOnOpen>(session),
        .refresh_omemo_devices = xmpp_recipient_if_handled<m::RefreshOmemoDevices>(session),
        .reset_omemo2_sessions = xmpp_recipient_if_handled<m::ResetOmemo2Sessions>(session),
        .retry_omemo_fingerprint = xmpp_recipient_if_handled<m::RetryOmemoFingerprint>(session),
        .send_trust_message = xmpp_recipient_if_handled<m::SendTrustMessage>(session),
    };
  }
};

// The link's recipient of M; none without a link.
template <class M>
XmppRecipient<M> link_recipient(const std::optional<XmppLink>& link,
                                XmppRecipient<M> XmppLink::*field) {
  // Both kinds of absence, no link and a link without this recipient, come out as the same empty
  // value. The result is a copy, so it stays usable after the link is replaced. M is deduced from
  // the member pointer: &XmppLink::send_message gives a recipient of SendMessage.
  return link ? (*link).*field : std::nullopt;
}

// A request to a session message the link may lack: a missing recipient fails as a closed
// mailbox does.
template <class M>
rt::Task<base::Result<rt::reply_t<M>>> ask_session(const XmppRecipient<M>& recipient, M message) {
  // Ends before anything is sent, with the same error kind and text as a closed mailbox, so
  // callers need only one path for a session that cannot answer. The recipient is a reference
  // parameter, which a coroutine does not copy into its frame: the caller must keep it alive until
  // the task has passed the send below. The message is taken by value and has no such limit.
  if (!recipient) co_return base::fail(base::ErrorKind::Closed, std::string(rt::kMailboxClosed));
  auto request = recipient->send(std::move(message));
  co_return co_await std::move(request);
}

// Sends without waiting; dropped when the link lacks the message.
template <class M>
void tell_session(const XmppRecipient<M>& recipient, M message) {
  // The caller is not told of a drop. Where the outcome matters, use ask_session or test the
  // recipient first.
  if (recipient) recipient->do_send(std::move(message));
}

}  // namespace tessarin_app::commands
