/*
 * Translates application events into controller changes. One handler tests the event against the
 * known types in turn, and the first match updates fields through the controller's setters or
 * re-emits the content as a signal in Qt types. Small helpers turn enums into the words and
 * numbers that QML expects. Connection changes have a function of their own because they touch
 * several parts of the state in a fixed order, and sign-in progress is sent back to the same actor
 * as a new message. An event that matches no branch changes nothing.
 */
#include <QVariantList>
#include <QVariantMap>

#include "base/log.hpp"
#include "tessarin/gui/controller/handlers.hpp"
#include "tessarin_app/commands/messages/presence.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui::controller {

namespace {

namespace ev = tessarin_proto::events;
using tessarin_proto::registration::IbrFieldType;

// Reads the bytes as UTF-8 and makes a copy, so the result may outlive the event it came from.
QString event_text(const std::string& text) {
  return QString::fromStdString(text);
}

// Spells the state as pages compare it. The switch has no default, so a compiler can warn when a
// new enumerator lacks a word.
QString validation_word(tessarin_data::db::push::PushValidationState state) {
  using State = tessarin_data::db::push::PushValidationState;
  switch (state) {
    case State::NotConfigured:
      return QStringLiteral("not_configured");
    case State::AwaitingValidation:
      return QStringLiteral("awaiting_validation");
    case State::Validated:
      return QStringLiteral("validated");
    case State::AwaitingValidationWithError:
      return QStringLiteral("awaiting_validation_with_error");
  }
  // Reached only by a value outside the listed enumerators, which is then shown as not configured.
  return QStringLiteral("not_configured");
}

// Apart from captcha-image, the words are the field type names of XMPP data forms (XEP-0004), so a
// page can choose its input control by them.
QString field_type_word(IbrFieldType type) {
  switch (type) {
    case IbrFieldType::TextSingle:
      return QStringLiteral("text-single");
    case IbrFieldType::TextPrivate:
      return QStringLiteral("text-private");
    case IbrFieldType::Hidden:
      return QStringLiteral("hidden");
    case IbrFieldType::ListSingle:
      return QStringLiteral("list-single");
    case IbrFieldType::Fixed:
      return QStringLiteral("fixed");
    case IbrFieldType::CaptchaImage:
      return QStringLiteral("captcha-image");
  }
  // An unlisted type falls back to a plain text field, so the user can still fill it in.
  return QStringLiteral("text-single");
}

// Builds nested lists and maps that keep the order of the form's fields and of each field's
// options.
QVariantMap registration_form_map(const tessarin_proto::registration::IbrFormData& form) {
  QVariantList fields;
  for (const auto& field : form.fields) {
    // Created for each field, so the options key is present even for a text field, where the list
    // is empty.
    QVariantList options;
    for (const auto& option : field.options) {
      options.push_back(QVariantMap{{QStringLiteral("value"), event_text(option.value)},
                                    {QStringLiteral("label"), event_text(option.label)}});
    }
    QVariantMap map{{QStringLiteral("var"), event_text(field.var)},
                    {QStringLiteral("label"), event_text(field.label)},
                    {QStringLiteral("type"), field_type_word(field.field_type)},
                    {QStringLiteral("required"), field.required},
                    {QStringLiteral("value"), event_text(field.value)},
                    {QStringLiteral("options"), options}};
    // The key exists only when the field has a captcha address; in QML, reading it on another
    // field gives undefined, not an empty string.
    if (field.captcha_url) map.insert(QStringLiteral("captchaUrl"), event_text(*field.captcha_url));
    fields.push_back(map);
  }
  // A missing instruction or error becomes an empty string, so the page cannot tell absent from
  // empty and can bind the text directly.
  return {{QStringLiteral("server"), event_text(form.server)},
          {QStringLiteral("instructions"), event_text(form.instructions.value_or(""))},
          {QStringLiteral("error"), event_text(form.retry_error.value_or(""))},
          {QStringLiteral("fields"), fields}};
}

// Picks the statuses that count as blocking. Rejected gives true, for example, while a status
// outside these three gives false and so lifts an earlier block.
bool push_blocks(tessarin_core::enums::PushStatus status) {
  using Status = tessarin_core::enums::PushStatus;
  return status == Status::ServerUnsupported || status == Status::Rejected ||
         status == Status::NoDistributor;
}

// Handles both directions of a connection change. The drop branch returns early, so the steps
// after it run only for a live connection.
void connection_changed(Handlers::Actor& actor, Handlers::Context& ctx,
                        const ev::ConnectionChanged& event) {
  base::log::info(kHandlersTarget, "TIMING: controller connected={}", event.connected);
  actor.with_model(ctx, [&](TessarinController& model) {
    if (!event.connected) {
      // The first three steps run on each drop, whatever its cause: a pending sign-in, running
      // syncs and open transfers all belonged to the lost connection.
      model.set_pending_connect_jid("");
      model.clear_syncs();
      model.clear_transfers();
      // During a resume from suspend a drop is expected, so only profileReady is withdrawn and no
      // loss is announced. In the other case the loss is reported with online and bound both
      // false.
      if (model.reconnectingFromSuspend()) {
        model.set_profile_ready(false);
      } else {
        model.emit_connection_changed(false, false, true);
      }
      return;
    }
    // Stored before emit_connection_changed, as is the jid, so that code reacting to the change
    // reads the values of this connection and not of the previous one.
    model.set_connection_resumed(event.resumed);
    model.set_own_jid(event_text(event.jid));
    model.emit_connection_changed(true, true, false);
    // Without the command actor's address the presence is skipped. An XMPP client counts as
    // available only after sending presence; this goes out for resumed connections too, since
    // resumed is not checked here.
    if (const auto& command = model.command_actor()) {
      command->do_send(tessarin_app::commands::messages::SendPresenceRequested{.available = true});
    }
  });
}

}  // namespace

// The event pointer must not be null, as it is followed without a test. The message is held by
// value until the end, and the lambdas capture pointers into it by reference, so with_model has to
// run them before this returns.
void Handlers::handle(Actor& actor, ev::EventReceived message, Context& ctx) {
  const ev::AppEvent& event = *message.event;
  // Every reaction takes the live controller; a gone one stops the actor.
  auto on_model = [&](auto&& apply) { actor.with_model(ctx, apply); };

  if (const auto* e = event.get_if<ev::PushCleanupPending>()) {
    on_model([&](TessarinController& m) {
      // setPushCleanupPending notifies even for an equal value, so the comparison keeps a repeated
      // event from waking the page.
      if (m.pushCleanupPending() != e->pending) m.setPushCleanupPending(e->pending);
    });
  } else if (const auto* e = event.get_if<ev::PushUnavailable>()) {
    on_model([&](TessarinController& m) {
      // Both properties come from the same status within one callback, which keeps them in step.
      // There is no comparison, so each event notifies again.
      m.setPushStatus(static_cast<int>(e->status));
      m.setPushBlocked(push_blocks(e->status));
    });
  } else if (const auto* e = event.get_if<ev::PushValidationChanged>()) {
    on_model([&](TessarinController& m) {
      m.set_push_validation(validation_word(e->state), event_text(e->message));
    });
  } else if (const auto* e = event.get_if<ev::ConnectionChanged>()) {
    connection_changed(actor, ctx, *e);
  } else if (const auto* e = event.get_if<ev::ConnectionPhaseChanged>()) {
    on_model([&](TessarinController& m) { m.apply_connection_phase(static_cast<int>(e->phase)); });
  } else if (event.holds<ev::ProfileReady>()) {
    base::log::info(kHandlersTarget, "TIMING: controller profileReady");
    on_model([&](TessarinController& m) { m.set_profile_ready(true); });
  } else if (const auto* e = event.get_if<ev::JingleTransferActive>()) {
    on_model([&](TessarinController& m) {
      if (m.jingleTransferActive() != e->active) m.setJingleTransferActive(e->active);
    });
  } else if (const auto* e = event.get_if<ev::FileTransferUpdated>()) {
    on_model([&](TessarinController& m) { m.note_transfer_phase(e->id, e->phase); });
  } else if (const auto* e = event.get_if<ev::ContactLocationUpdated>()) {
    on_model([&](TessarinController& m) {
      // An event without a position sends 0.0, 0.0 and false; one at latitude 10.5 and longitude
      // 20.25 sends those numbers and true.
      emit m.contactLocationUpdated(event_text(e->jid), e->position ? e->position->latitude : 0.0,
                                    e->position ? e->position->longitude : 0.0,
                                    e->position.has_value(), event_text(e->label));
    });
  } else if (const auto* e = event.get_if<ev::LiveLocationSessionsChanged>()) {
    on_model([&](TessarinController& m) {
      // Folds the session list into one flag. Going from two sessions to one leaves it true and
      // silent; going from one to none sets it to false and notifies once.
      bool active = !e->sessions.empty();
      if (m.liveLocationActive() != active) m.setLiveLocationActive(active);
    });
  } else if (event.holds<ev::AmbientLocationFixStarted>()) {
    on_model([&](TessarinController& m) {
      // The old error goes first, so the page does not show it beside the new request.
      m.set_ambient_location_error(QString());
      m.set_ambient_location_requesting(true);
    });
  } else if (const auto* e = event.get_if<ev::AmbientLocationFixFinished>()) {
    on_model([&](TessarinController& m) {
      // The request ends before its outcome is stored. An event without an error passes an empty
      // text, which clears what an earlier attempt left.
      m.set_ambient_location_requesting(false);
      m.set_ambient_location_error(event_text(e->error.value_or("")));
    });
  } else if (event.holds<ev::AmbientLocationCleared>()) {
    on_model([&](TessarinController& m) {
      m.set_ambient_location_requesting(false);
      m.set_ambient_location_error(QString());
      // The empty map makes pages drop the location they were showing.
      emit m.publishedLocationLoaded(QVariantMap{});
    });
  } else if (const auto* e = event.get_if<ev::LocationRecipientsChanged>()) {
    // The rows depend only on the event, so they are built before the controller is involved.
    QVariantList rows = location_recipient_maps(e->jids);
    on_model([&](TessarinController& m) { emit m.locationRecipientsLoaded(rows); });
  } else if (const auto* e = event.get_if<ev::EntityClassified>()) {
    on_model([&](TessarinController& m) {
      emit m.entityClassified(event_text(e->jid), e->is_muc, e->ok, e->known);
    });
  } else if (const auto* e = event.get_if<ev::MucAutojoinProgress>()) {
    on_model([&](TessarinController& m) { m.set_muc_joins_in_progress(e->in_progress); });
  } else if (const auto* e = event.get_if<ev::Migration>()) {
    on_model(
        [&](TessarinController& m) { m.set_migration(e->in_progress, event_text(e->message)); });
  } else if (const auto* e = event.get_if<ev::AvatarNormalized>()) {
    on_model([&](TessarinController& m) {
      // A normalized picture can arrive late. It is used only if the same account is current and
      // still shows the original url; after an account switch or a newer avatar it is discarded.
      if (m.currentAccount() == event_text(e->account) &&
          m.ownAvatar() == event_text(e->original_url)) {
        m.setOwnAvatar(event_text(e->normalized_url));
      }
    });
  } else if (const auto* e = event.get_if<ev::SenderPhotoUpdated>()) {
    on_model([&](TessarinController& m) {
      // Photos of other people end here; the return leaves the lambda only. The texts must match
      // exactly, so a jid in another form is not recognised as the user's own.
      if (m.ownJid() != event_text(e->update.jid)) return;
      m.set_own_avatar(event_text(
          tessarin_data::db::avatar_normalization::preferred_avatar_url(e->update.photo)));
    });
  } else if (const auto* e = event.get_if<ev::SyncStarted>()) {
    on_model([&](TessarinController& m) { m.note_sync_started(e->sync_type); });
  } else if (const auto* e = event.get_if<ev::SyncFinished>()) {
    on_model([&](TessarinController& m) { m.note_sync_finished(e->sync_type); });
  } else if (const auto* e = event.get_if<ev::SyncError>()) {
    // A failed sync is logged and then finished like a completed one, because no SyncFinished is
    // assumed to follow and its kind would stay marked as running.
    base::log::warn(kHandlersTarget, "sync {} failed: {}",
                    tessarin_core::enums::variant_name(e->sync_type), e->message);
    on_model([&](TessarinController& m) { m.note_sync_finished(e->sync_type); });
  } else if (const auto* e = event.get_if<ev::ContactAddFailed>()) {
    on_model([&](TessarinController& m) {
      emit m.contactAddFailed(event_text(e->jid), event_text(e->message));
    });
  } else if (const auto* e = event.get_if<ev::ContactBlocked>()) {
    on_model([&](TessarinController& m) { emit m.blockStateChanged(event_text(e->jid), true); });
  } else if (const auto* e = event.get_if<ev::ContactUnblocked>()) {
    on_model([&](TessarinController& m) { emit m.blockStateChanged(event_text(e->jid), false); });
  } else if (const auto* e = event.get_if<ev::SubscriptionRequested>()) {
    on_model([&](TessarinController& m) {
      // A request without a nick is forwarded with an empty one.
      emit m.subscriptionRequested(event_text(e->jid), event_text(e->nick.value_or("")));
    });
  } else if (const auto* e = event.get_if<ev::ContactNameUpdated>()) {
    on_model([&](TessarinController& m) {
      emit m.contactNameUpdated(event_text(e->jid), event_text(e->name));
    });
  } else if (const auto* e = event.get_if<ev::ContactPublishedNickUpdated>()) {
    on_model([&](TessarinController& m) {
      emit m.contactPublishedNickUpdated(event_text(e->jid), event_text(e->nick));
    });
  } else if (event.holds<ev::ChannelDiscoveryChanged>()) {
    on_model([&](TessarinController& m) { emit m.channelDiscoveryChanged(); });
  } else if (const auto* e = event.get_if<ev::AuthProgress>()) {
    // Applied as a message of its own, after those already waiting.
    ctx.address().do_send(AuthProgressReady{.events = {e->progress}});
  } else if (const auto* e = event.get_if<ev::LoginFailed>()) {
    on_model([&](TessarinController& m) {
      // Drops a failure that no longer concerns a running sign-in, such as one that arrives after
      // login has succeeded, so it cannot put an error over a working session.
      if (m.loggedIn() || m.login_flow() != LoginFlow::InProgress) return;
      QString text = event_text(e->message);
      // The flow leaves InProgress first, so whatever reacts to the error text or the progress
      // line already finds the attempt ended.
      m.fail_login_flow();
      m.set_auth_error(text);
      m.emit_progress_line(text, 1);
    });
  } else if (const auto* e = event.get_if<ev::RegistrationFormReceived>()) {
    // The map is wrapped in a QVariant to match the signal's parameter type.
    QVariant form = registration_form_map(e->form);
    on_model([&](TessarinController& m) { emit m.registrationFormReceived(form); });
  } else if (const auto* e = event.get_if<ev::RegistrationSucceeded>()) {
    on_model([&](TessarinController& m) {
      emit m.registrationSucceeded(event_text(e->jid), event_text(e->password));
    });
  } else if (const auto* e = event.get_if<ev::RegistrationFailed>()) {
    on_model([&](TessarinController& m) { emit m.registrationFailed(event_text(e->error)); });
  } else if (event.holds<ev::RegistrationNotSupported>()) {
    on_model([&](TessarinController& m) { emit m.registrationNotSupported(); });
  }
}

}  // namespace tessarin::gui::controller
