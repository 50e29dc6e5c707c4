#pragma once

// Stand-in for the platform's QML module that serves objects on the session bus: a QML item
// that owns a well-known name and turns the method calls on its object into a signal.
//
//   import SailfishApp.Bus 1.0
//   BusAdaptor {
//       service: "org.example.app"
//       path: "/org/example/app"
//       iface: "org.example.App"
//       methods: ({ "Open": "asa{sv}" })
//       onCalled: {
//           if (member === "Open") open(args[0])
//           else call.refuse("org.example.Error.Refused", "no")
//       }
//   }
//
// `methods` maps each member to its input signature, or to a list of the signatures it takes.
// Calls to another path or interface of the name, to a member not in `methods` or with
// another signature are refused by the adaptor itself. A call is answered with an empty reply
// when the handler returns, unless the handler refused it or took it over with call.defer()
// (then call.reply() or call.refuse() answers it later; a deferred call that is dropped
// unanswered is refused). Adaptors of one service share its connection, which a pump thread
// of its own serves; they are set up when the QML object is complete.
//
// Arguments reach QML as a list: texts as strings, arrays of texts as string lists,
// dictionaries with text keys as objects, numbers and booleans as themselves.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>

#include <memory>

namespace SailfishApp {

class BusHost;

// One method call, until it is answered.
class BusCall : public QObject {
  Q_OBJECT

 public:
  struct Pending;
  explicit BusCall(std::shared_ptr<Pending> call);
  ~BusCall() override;

  // Answers with an empty reply.
  Q_INVOKABLE void reply();
  // Answers with the error `name` and `text`.
  Q_INVOKABLE void refuse(const QString& name, const QString& text);
  // Keeps the call open after the handler returns.
  Q_INVOKABLE void defer() { deferred_ = true; }

  bool answered() const { return answered_; }
  bool deferred() const { return deferred_; }

 private:
  std::shared_ptr<Pending> call_;
  bool answered_ = false;
  bool deferred_ = false;
};

class BusAdaptor : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString service MEMBER service_)
  Q_PROPERTY(QString path MEMBER path_)
  Q_PROPERTY(QString iface MEMBER iface_)
  Q_PROPERTY(QVariantMap methods MEMBER methods_)
  // Whether the object is served on the bus.
  Q_PROPERTY(bool registered READ registered NOTIFY registeredChanged)

 public:
  explicit BusAdaptor(QObject* parent = nullptr);
  ~BusAdaptor() override;

  void classBegin() override {}
  void componentComplete() override;
  bool registered() const { return registered_; }
  // Called on the GUI thread once the service's name is owned.
  void mark_registered();

  // Runs on the GUI thread for each accepted call (see the top of this file).
  void deliver(const QString& member, const QVariantList& args, std::shared_ptr<BusCall::Pending>);

 Q_SIGNALS:
  void called(const QString& member, const QVariantList& args, SailfishApp::BusCall* call);
  void registeredChanged();

 private:
  QString service_;
  QString path_;
  QString iface_;
  QVariantMap methods_;
  bool registered_ = false;
  std::shared_ptr<BusHost> host_;
};

// Registers the module "SailfishApp.Bus" 1.0 (BusAdaptor, and BusCall as an uncreatable type).
void register_bus_types();

}  // namespace SailfishApp
