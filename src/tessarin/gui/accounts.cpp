/*
 * Runs each account operation as a round trip. An invokable called from QML only posts a message
 * to the model's own actor; the matching handler raises busy, forwards the message to the command
 * actor, awaits the reply and applies it to the model if that still exists. Results therefore
 * reach QML through properties and signals, not through return values. Loads end in
 * update_accounts, which refills the list model, and a successful removal or deletion starts
 * another load. Nothing can be posted until reinit has started the model actor.
 */
#include "tessarin/gui/accounts.hpp"

#include <utility>

#include "tessarin/gui/translator.hpp"

namespace tessarin::gui::accounts {

namespace {

namespace msg = tessarin_app::commands::messages;
using tessarin::actor::CommandAddr;
using tessarin_core::controller::SimpleResponse;

// data() and roleNames() must both cover every value here: the first supplies the content, the
// second the name QML uses for it.
enum AccountRole {
  kAccountProfile = Qt::UserRole,
  kAccountJid,
  kAccountTitle,
  kAccountSubtitle,
  kAccountSelected,
};

// The command actor's address when the model is alive and has one: the round trip starts,
// with busy raised and the error cleared.
std::optional<CommandAddr> start_accounts_round_trip(AccountsHandlers::Actor& actor,
                                                     AccountsHandlers::Context& ctx) {
  std::optional<CommandAddr> command;
  actor.with_model(ctx, [&](TessarinAccounts& model) {
    command = model.command_actor();
    // Returning here leaves busy and the error text untouched, so callers that get no address have
    // nothing to undo.
    if (!command) return;
    model.set_busy(true);
    model.set_error_message(QString());
  });
  return command;
}

// Forwards a removal or deletion and applies its answer with the finishing signal.
template <class M, class Finish>
rt::Task<SimpleResponse> accounts_removal(AccountsHandlers::Actor& actor, M message,
                                          AccountsHandlers::Context& ctx, Finish finish) {
  // `actor` and `ctx` are references held across the co_await below, so both must outlive this
  // task; the message and `finish` are owned by the coroutine frame.
  std::optional<CommandAddr> command = start_accounts_round_trip(actor, ctx);
  if (!command) co_return SimpleResponse::failure("");
  auto asking = command->send(std::move(message));
  auto reply = co_await std::move(asking);
  // A missing reply becomes a failure with empty text, so the code below still runs and busy is
  // lowered again.
  SimpleResponse answer = reply ? std::move(*reply) : SimpleResponse::failure("");
  // The model is looked up again because it may have been destroyed during the await.
  actor.with_model(ctx, [&](TessarinAccounts& model) {
    QString text = QString::fromStdString(answer.message);
    model.set_busy(false);
    model.set_error_message(answer.success ? QString() : text);
    // Emitted after busy and the error text are settled, so a directly connected slot sees the
    // final state. The reload comes last because its own round trip raises busy and clears the
    // error again.
    finish(model, answer.success, text);
    if (answer.success) model.loadAccounts();
  });
  co_return answer;
}

}  // namespace

TessarinAccountItem account_item(const tessarin_core::models::AccountListItem& item) {
  TessarinAccountItem row;
  row.profile = QString::fromStdString(item.profile);
  row.jid = QString::fromStdString(item.jid.str());
  row.subtitle = QString::fromStdString(display_jid(item.jid.str()));
  // The subtitle has to be filled in first, since it stands in for an empty profile.
  row.title = row.profile.isEmpty() ? row.subtitle : row.profile;
  row.selected = item.selected;
  return row;
}

// The list is flat: a valid parent is a row, and rows have no children.
int AccountsListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant AccountsListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const TessarinAccountItem& item = items_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case kAccountProfile:
      return item.profile;
    case kAccountJid:
      return item.jid;
    case kAccountTitle:
      return item.title;
    case kAccountSubtitle:
      return item.subtitle;
    case kAccountSelected:
      return item.selected;
    default:
      return {};
  }
}

QHash<int, QByteArray> AccountsListModel::roleNames() const {
  return {{kAccountProfile, "profile"},
          {kAccountJid, "jid"},
          {kAccountTitle, "title"},
          {kAccountSubtitle, "subtitle"},
          {kAccountSelected, "selected"}};
}

void AccountsListModel::reset(std::vector<TessarinAccountItem> items) {
  // The items must change only between the begin and end calls, so that attached views discard
  // their old indexes and read the rows afresh.
  beginResetModel();
  items_ = std::move(items);
  endResetModel();
}

// The list model is a QObject child of this object, so Qt deletes it and list_ needs no cleanup.
TessarinAccounts::TessarinAccounts(QObject* parent)
    : tessarin::actor::ConnectedModel(parent), list_(new AccountsListModel(this)) {}

// The model actor has to exist before a message can be posted to it, and its handler needs the
// command actor's address taken here. Ready means connected: it is set without waiting for the
// first load to answer.
void TessarinAccounts::reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) {
  model_actor_ = tessarin::actor::start_model_actor(this, std::move(gui));
  take_command_actor(actors);
  model_actor_->do_send(msg::RequestAccounts{});
  set_ready(true);
}

// The property setters, this one and the two below, notify even when the value is unchanged,
// unlike set_busy and set_error_message.
void TessarinAccounts::setAccountCount(int value) {
  account_count_ = value;
  emit accountCountChanged();
}

void TessarinAccounts::setBusy(bool value) {
  busy_ = value;
  emit busyChanged();
}

void TessarinAccounts::setErrorMessage(const QString& value) {
  error_message_ = value;
  emit errorMessageChanged();
}

void TessarinAccounts::set_busy(bool value) {
  // Skipping equal values spares QML a notification when a round trip leaves the state as it was.
  if (busy_ == value) return;
  busy_ = value;
  emit busyChanged();
}

void TessarinAccounts::set_error_message(const QString& text) {
  if (error_message_ == text) return;
  error_message_ = text;
  emit errorMessageChanged();
}

// The rows are replaced whatever payload.success says, so a failed answer without accounts empties
// the list. The reset precedes the signals so that slots see the new rows. Going from 3 accounts
// to 2 emits both signals; going from 3 to 3 different ones emits only accountsChanged.
void TessarinAccounts::update_accounts(const tessarin_core::models::AccountListPayload& payload) {
  std::vector<TessarinAccountItem> rows;
  rows.reserve(payload.accounts.size());
  for (const auto& item : payload.accounts) rows.push_back(account_item(item));
  int count = static_cast<int>(rows.size());
  list_->reset(std::move(rows));
  if (count != account_count_) {
    account_count_ = count;
    emit accountCountChanged();
  }
  emit accountsChanged();
  set_error_message(payload.success ? QString() : QString::fromStdString(payload.message));
}

bool TessarinAccounts::loadAccounts() {
  // False means nothing was posted, either during shutdown or before reinit. True means only that
  // the request was queued; the outcome arrives with accountsLoaded.
  if (shutting_down() || !model_actor_) return false;
  model_actor_->do_send(msg::RequestAccounts{});
  return true;
}

bool TessarinAccounts::removeAccount(const QString& profile, const QString& jid) {
  if (shutting_down() || !model_actor_ || profile.isEmpty()) return false;
  // The profile travels in the field named `jid` and the JID in `unused`. Only the profile is
  // required to be non-empty.
  model_actor_->do_send(
      msg::RemoveAccountRequested{.jid = profile.toStdString(), .unused = jid.toStdString()});
  return true;
}

bool TessarinAccounts::deleteAccountFromServer(const QString& profile, const QString& jid) {
  // Same conditions and field mapping as removeAccount; the message type selects the handler and
  // so the finishing signal.
  if (shutting_down() || !model_actor_ || profile.isEmpty()) return false;
  model_actor_->do_send(msg::DeleteAccountFromServerRequested{.jid = profile.toStdString(),
                                                              .unused = jid.toStdString()});
  return true;
}

rt::Task<tessarin_core::models::AccountListPayload> AccountsHandlers::handle(
    Actor& actor, msg::RequestAccounts message, Context& ctx) {
  using tessarin_core::models::AccountListPayload;
  std::optional<CommandAddr> command = start_accounts_round_trip(actor, ctx);
  if (!command) co_return AccountListPayload{.success = false};
  auto asking = command->send(std::move(message));
  auto reply = co_await std::move(asking);
  AccountListPayload payload = reply ? std::move(*reply) : AccountListPayload{.success = false};
  actor.with_model(ctx, [&](TessarinAccounts& model) {
    // Busy falls and the rows are in place before accountsLoaded is emitted, so its slots can read
    // the new list.
    model.set_busy(false);
    model.update_accounts(payload);
    emit model.accountsLoaded(payload.success, QString::fromStdString(payload.message));
  });
  co_return payload;
}

rt::Task<SimpleResponse> AccountsHandlers::handle(Actor& actor, msg::RemoveAccountRequested message,
                                                  Context& ctx) {
  // Not a coroutine itself: it returns the helper's task, and the message is moved into that
  // task's frame.
  return accounts_removal(actor, std::move(message), ctx,
                          [](TessarinAccounts& model, bool success, const QString& text) {
                            emit model.removeAccountFinished(success, text);
                          });
}

rt::Task<SimpleResponse> AccountsHandlers::handle(Actor& actor,
                                                  msg::DeleteAccountFromServerRequested message,
                                                  Context& ctx) {
  // Differs from the removal above only in the signal that reports the end.
  return accounts_removal(actor, std::move(message), ctx,
                          [](TessarinAccounts& model, bool success, const QString& text) {
                            emit model.deleteAccountFinished(success, text);
                          });
}

}  // namespace tessarin::gui::accounts
