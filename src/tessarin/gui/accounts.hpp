#pragma once

// The accounts page's model: the accounts saved on the device, removing one from the device
// and deleting one on its server. It talks only to the command actor, through its own model
// actor, and is not subscribed to events: its rows change when a load finishes, which happens
// when it is connected, when QML asks, and after every successful removal or deletion. Module
// tessarin::gui::accounts.

#include <QAbstractListModel>
#include <QString>

#include <optional>
#include <string_view>
#include <vector>

#include "rt/task.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/accounts.hpp"

namespace tessarin::gui::accounts {

inline constexpr std::string_view kAccountsTarget = "tessarin::gui::accounts";

struct TessarinAccountItem {
  QString profile;
  QString jid;
  // The profile, or the subtitle when the profile is empty.
  QString title;
  // The JID as shown to the user.
  QString subtitle;
  bool selected = false;
};

TessarinAccountItem account_item(const tessarin_core::models::AccountListItem& item);

class AccountsListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Replaces every row with one model reset.
  void reset(std::vector<TessarinAccountItem> items);

 private:
  std::vector<TessarinAccountItem> items_;
};

struct AccountsHandlers;

class TessarinAccounts : public tessarin::actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QObject* accounts READ accounts NOTIFY accountsChanged)
  Q_PROPERTY(int accountCount READ accountCount WRITE setAccountCount NOTIFY accountCountChanged)
  Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
  Q_PROPERTY(
      QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(bool ready READ ready WRITE setReady NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  using Handlers = AccountsHandlers;
  using Actor = tessarin::actor::ConnectedModelActor<TessarinAccounts>;

  explicit TessarinAccounts(QObject* parent = nullptr);

  void reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return kAccountsTarget; }

  QObject* accounts() const { return list_; }
  int accountCount() const { return account_count_; }
  void setAccountCount(int value);
  bool busy() const { return busy_; }
  void setBusy(bool value);
  QString errorMessage() const { return error_message_; }
  void setErrorMessage(const QString& value);
  void setReady(bool value) { set_ready(value); }

  Q_INVOKABLE bool loadAccounts();
  Q_INVOKABLE bool removeAccount(const QString& profile, const QString& jid);
  Q_INVOKABLE bool deleteAccountFromServer(const QString& profile, const QString& jid);

  // The steps of the model actor's round trips.
  void set_busy(bool value);
  void set_error_message(const QString& text);
  void update_accounts(const tessarin_core::models::AccountListPayload& payload);

 signals:
  void accountsChanged();
  void accountCountChanged();
  void busyChanged();
  void errorMessageChanged();
  void accountsLoaded(bool success, QString message);
  void removeAccountFinished(bool success, QString message);
  void deleteAccountFinished(bool success, QString message);
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  AccountsListModel* list_;
  int account_count_ = 0;
  bool busy_ = false;
  QString error_message_;
  std::optional<rt::Addr<Actor>> model_actor_;
};

// The model actor's round trips: each forwards its command to the command actor and applies
// the answer (the empty failed answer when the command actor cannot be reached).
struct AccountsHandlers {
  using Actor = TessarinAccounts::Actor;
  using Context = Actor::Context;
  using SimpleResponse = tessarin_core::controller::SimpleResponse;

  static rt::Task<tessarin_core::models::AccountListPayload> handle(
      Actor& actor, tessarin_app::commands::messages::RequestAccounts message, Context& ctx);
  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::RemoveAccountRequested message, Context& ctx);
  static rt::Task<SimpleResponse> handle(
      Actor& actor, tessarin_app::commands::messages::DeleteAccountFromServerRequested message,
      Context& ctx);
};

}  // namespace tessarin::gui::accounts
