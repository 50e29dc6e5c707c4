/*
 * Turns requests about group chats into commands and queries, and turns the application's answers
 * and events into signals for the page. Joins, creations and invitations go out through the
 * command actor; previews and service lists go as queries through this object's own actor and
 * return to the answered overloads. A join is remembered in pending_joins_ from the moment it is
 * sent until on_event sees it succeed, fail or be cut off by a disconnect. A creation is tracked
 * by the one room id in creating_room_, while invitation events are passed on unmatched. The
 * invokable methods return an empty map in every case, so results arrive by signal alone, and
 * reinit has to run before requests can be sent.
 */
#include "tessarin/gui/muc_join_flow.hpp"

#include <vector>

#include "tessarin_app/commands/messages/groups.hpp"
#include "tessarin_core/qvariant.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui {

namespace {

namespace join_messages = tessarin_app::commands::messages;
namespace join_events = tessarin_proto::events;
namespace models = tessarin_core::models;

// The join, create and invite signals share this shape, so a listener finds all three keys
// present, with an empty string where a value does not apply.
QVariantMap join_payload(const QString& chat, const QString& name, const QString& message) {
  return {{"chatId", chat}, {"name", name}, {"message", message}};
}

QString join_text(const std::string& text) {
  return QString::fromStdString(text);
}

// The non-blank lines of the text, trimmed, in order.
std::vector<std::string> invitee_list(const QString& text) {
  std::vector<std::string> invitees;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    // Trimming also removes the carriage return of a Windows line ending: "anna\r\n\n  bob " gives
    // "anna" and "bob". Duplicates are kept.
    QString trimmed = line.trimmed();
    if (!trimmed.isEmpty()) invitees.push_back(trimmed.toStdString());
  }
  return invitees;
}

}  // namespace

TessarinMucJoinFlow::TessarinMucJoinFlow(QObject* parent) : actor::ConnectedModel(parent) {}

void TessarinMucJoinFlow::reinit(const actor::SharedActors& actors, rt::Executor gui) {
  // The actor must exist before the next line dereferences it to wire the event subscriptions.
  // Readiness is announced last, so that whoever reacts to it finds both the model actor and the
  // command actor set up.
  actor_ = actor::start_model_actor(this, std::move(gui));
  actor::wire_actor_subscriptions(*actors, *actor_);
  take_command_actor(actors);
  set_ready(true);
}

// Signals even when the value is unchanged, unlike the update in on_event. A nick written here
// lasts until a connection reports a different local part, which then replaces it.
void TessarinMucJoinFlow::write_default_nick(const QString& value) {
  default_nick_ = value;
  emit defaultNickChanged();
}

QVariantMap TessarinMucJoinFlow::joinMuc(const QString& chat_id, const QString& name,
                                         const QString& nick) {
  if (shutting_down()) return {};
  if (!command_actor()) {
    emit mucJoinFailed(join_payload(chat_id, name, "command actor unavailable"));
    return {};
  }
  auto room = models::parse_jid<models::ChatId>(chat_id.toStdString());
  if (!room) {
    // The payload carries the address as typed, since there is no normalised form to report.
    emit mucJoinFailed(join_payload(chat_id, name, "invalid room address"));
    return {};
  }
  // Stored before the command is posted, because the next statement moves the room away and
  // because on_event ignores join events for rooms without an entry. Joining the same room again
  // replaces the waiting name, so there is one entry per room.
  pending_joins_[room->str()] = name;
  post_command(
      join_messages::JoinMucRequested{.room = std::move(*room), .nickname = nick.toStdString()});
  return {};
}

QVariantMap TessarinMucJoinFlow::previewMuc(const QString& chat_id) {
  // Queries need this object's own actor, not the command actor. A missing actor or an unreadable
  // address ends the call without a signal.
  if (shutting_down() || !actor_) return {};
  auto room = models::parse_jid<xmpp::BareJid>(chat_id.toStdString());
  if (!room) return {};
  actor_->do_send(actor::GuiQuery<join_messages::RequestMucPreview>{{.room = std::move(*room)}});
  return {};
}

QVariantMap TessarinMucJoinFlow::loadCreateGroupServices() {
  if (shutting_down() || !actor_) return {};
  actor_->do_send(actor::GuiQuery<join_messages::RequestCreateGroupServices>{});
  return {};
}

QVariantMap TessarinMucJoinFlow::createGroup(const QString& name, const QString& invitees,
                                             const QString& service_jid) {
  if (shutting_down()) return {};
  QString trimmed_name = name.trimmed();
  // An empty list is accepted here, so a group can be created with nobody invited; inviteToGroup
  // refuses one.
  std::vector<std::string> members = invitee_list(invitees);
  QString service = service_jid.trimmed();
  if (!command_actor()) {
    emit groupCreateFailed(join_payload({}, trimmed_name, "command actor unavailable"));
    return {};
  }
  if (trimmed_name.isEmpty()) {
    emit groupCreateFailed(join_payload({}, {}, "group name is required"));
    return {};
  }
  if (service.isEmpty()) {
    emit groupCreateFailed(join_payload({}, trimmed_name, "conference service is required"));
    return {};
  }
  // The nickname is whatever default_nick_ holds at this moment, possibly empty. The service is
  // sent as trimmed text and is not parsed here.
  post_command(join_messages::CreateGroupRequested{.name = trimmed_name.toStdString(),
                                                   .nickname = default_nick_.toStdString(),
                                                   .members = std::move(members),
                                                   .service = service.toStdString()});
  return {};
}

QVariantMap TessarinMucJoinFlow::inviteToGroup(const QString& chat_id, const QString& invitees) {
  if (shutting_down()) return {};
  std::vector<std::string> list = invitee_list(invitees);
  if (!command_actor()) {
    emit groupInviteFailed(join_payload(chat_id, {}, "command actor unavailable"));
    return {};
  }
  if (list.empty()) {
    emit groupInviteFailed(join_payload(chat_id, {}, "no one selected to invite"));
    return {};
  }
  auto room = models::parse_jid<models::ChatId>(chat_id.toStdString());
  if (!room) {
    emit groupInviteFailed(join_payload(chat_id, {}, "invalid room address"));
    return {};
  }
  // Both values are moved into the command, so this must stay the last use of room and list.
  post_command(
      join_messages::InviteToGroupRequested{.room = std::move(*room), .invitees = std::move(list)});
  return {};
}

void TessarinMucJoinFlow::answered(std::type_identity<join_messages::RequestMucPreview>,
                                   tessarin_core::models::MucRoomPreviewPayload reply) {
  emit mucPreviewLoaded(tessarin_core::qvariant::to_map(reply));
}

void TessarinMucJoinFlow::answered(std::type_identity<join_messages::RequestCreateGroupServices>,
                                   tessarin_core::models::CreateGroupServicesPayload reply) {
  emit createGroupServicesLoaded(tessarin_core::qvariant::to_map(reply));
}

// Prefers the event's own name, then the one given to joinMuc, then an empty string. Using find
// keeps the lookup from adding an entry, which would make an unknown room look like a waiting
// join.
QString TessarinMucJoinFlow::name_for(const std::string& room,
                                      const std::string& event_name) const {
  if (!event_name.empty()) return join_text(event_name);
  auto found = pending_joins_.find(room);
  return found == pending_joins_.end() ? QString() : found->second;
}

void TessarinMucJoinFlow::on_event(const join_events::AppEvent& event) {
  if (const auto* connection = event.get_if<join_events::ConnectionChanged>()) {
    if (connection->connected) {
      QString jid = join_text(connection->jid);
      // The local part becomes the default nick: "anna@host" has its at sign at index 4 and gives
      // "anna". Text without an at sign is taken whole, and one that starts with it gives an empty
      // part, which leaves the nick alone.
      int at = jid.indexOf(QLatin1Char('@'));
      QString local = at < 0 ? jid : jid.left(at);
      if (!local.isEmpty() && local != default_nick_) {
        default_nick_ = local;
        emit defaultNickChanged();
      }
      return;
    }
    // The map is emptied before the first signal, so a slot that calls joinMuc again at once adds
    // to a fresh map and does not disturb this loop or get its new join reported as failed.
    auto failed = std::exchange(pending_joins_, {});
    for (const auto& [room, name] : failed) {
      emit mucJoinFailed(join_payload(join_text(room), name, "Disconnected before channel joined"));
    }
  } else if (const auto* begin = event.get_if<join_events::MucJoinBegin>()) {
    // Only joins started here are reported. The entry stays, since the outcome is still to come.
    if (!pending_joins_.contains(begin->chat_id)) return;
    emit mucJoinBegin(
        join_payload(join_text(begin->chat_id), name_for(begin->chat_id, begin->name), {}));
  } else if (const auto* failed = event.get_if<join_events::MucJoinFailed>()) {
    auto found = pending_joins_.find(failed->chat_id);
    if (found == pending_joins_.end()) return;
    // The name is copied out before the erase, which would invalidate the iterator it is read
    // from.
    QString name = failed->name.empty() ? found->second : join_text(failed->name);
    pending_joins_.erase(found);
    emit mucJoinFailed(join_payload(join_text(failed->chat_id), name, join_text(failed->message)));
  } else if (const auto* joined = event.get_if<join_events::MucConnectionChanged>()) {
    // A room reported as not connected does not settle a join; its entry keeps waiting for
    // success, a failure event or a disconnect.
    if (!joined->connected) return;
    auto found = pending_joins_.find(joined->chat_id);
    if (found == pending_joins_.end()) return;
    QString name = found->second;
    pending_joins_.erase(found);
    emit mucJoined(join_payload(join_text(joined->chat_id), name, {}));
  } else if (const auto* create_begin = event.get_if<join_events::GroupCreateBegin>()) {
    // One creation is tracked at a time: a later begin event replaces the room remembered here.
    creating_room_ = create_begin->chat_id;
    emit groupCreateBegin(
        join_payload(join_text(create_begin->chat_id), join_text(create_begin->name), {}));
  } else if (const auto* created = event.get_if<join_events::GroupCreated>()) {
    // The signal goes out for whichever room was created, but only the tracked room ends the
    // tracking.
    if (creating_room_ == created->chat_id) creating_room_.clear();
    emit groupCreated(join_payload(join_text(created->chat_id), join_text(created->name), {}));
  } else if (const auto* create_failed = event.get_if<join_events::GroupCreateFailed>()) {
    // A failure without a room id is accepted, whatever is being tracked. One with an id must
    // match: while "r1" is being created, a failure for "r2" is dropped, and so is one for "r1"
    // after its creation has ended.
    if (!create_failed->chat_id.empty() && create_failed->chat_id != creating_room_) return;
    creating_room_.clear();
    emit groupCreateFailed(join_payload(join_text(create_failed->chat_id),
                                        join_text(create_failed->name),
                                        join_text(create_failed->message)));
  } else if (const auto* invite_begin = event.get_if<join_events::GroupInviteBegin>()) {
    emit groupInviteBegin(join_payload(join_text(invite_begin->chat_id), {}, {}));
  } else if (const auto* invited = event.get_if<join_events::GroupInvited>()) {
    emit groupInvited(join_payload(join_text(invited->chat_id), {}, {}));
  } else if (const auto* invite_failed = event.get_if<join_events::GroupInviteFailed>()) {
    emit groupInviteFailed(
        join_payload(join_text(invite_failed->chat_id), {}, join_text(invite_failed->message)));
  }
}

}  // namespace tessarin::gui
