/*
 * Turns method calls from the session bus into signals on QML objects and carries the answers
 * back. Each service name in use has a BusHost whose pump thread claims the name, checks calls
 * against the registered objects and queues accepted ones to the adaptor's thread. There deliver()
 * emits the signal, and the answer goes into a BusOutbox that the pump empties on its next turn,
 * so the connection is used from the pump thread alone. Adaptors share ownership of the host, and
 * releasing the last reference stops and joins the thread.
 */
#include "sailfishapp/bus_adaptor.hpp"

// Before Qt's headers could define anything that clashes with the logging facade.
#include "base/log.hpp"

#include <QMetaObject>
#include <QQmlEngine>
#include <QStringList>
#include <QtQml>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessarin_data/dbus/bus.hpp"
#include "tessarin_data/dbus/connection.hpp"
#include "tessarin_data/dbus/message.hpp"

namespace SailfishApp {

namespace {

using tessarin_data::dbus::Connection;
using tessarin_data::dbus::Message;
using tessarin_data::dbus::Value;

constexpr std::string_view kBusAdaptorLogTarget = "sailfishapp::bus";
constexpr std::chrono::seconds kClaimTimeout{20};
// How long the pump waits for a message before it looks at its queue and its stop flag.
constexpr std::chrono::milliseconds kBusPumpSlice{20};

// Converts recursively. An array with element signature "s" becomes a QStringList and other arrays
// become a QVariantList, so "as" gives a string list while "au" gives a list of qulonglong.
// Dictionary keys go through toString(): a numeric key 7 becomes "7", and a later entry with the
// same text replaces the earlier one.
QVariant bus_value_to_qvariant(const Value& value) {
  return std::visit(
      [](const auto& v) -> QVariant {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return QString::fromStdString(v);
        } else if constexpr (std::is_same_v<T, tessarin_data::dbus::ObjectPath> ||
                             std::is_same_v<T, tessarin_data::dbus::Signature>) {
          return QString::fromStdString(v.value);
        } else if constexpr (std::is_same_v<T, tessarin_data::dbus::Array>) {
          if (v.element_signature == "s") {
            QStringList texts;
            for (const Value& item : v.items) texts << bus_value_to_qvariant(item).toString();
            return texts;
          }
          QVariantList items;
          for (const Value& item : v.items) items << bus_value_to_qvariant(item);
          return items;
        } else if constexpr (std::is_same_v<T, tessarin_data::dbus::Dict>) {
          QVariantMap map;
          for (const auto& entry : v.entries) {
            map.insert(bus_value_to_qvariant(entry.key).toString(),
                       bus_value_to_qvariant(entry.value));
          }
          return map;
        } else if constexpr (std::is_same_v<T, tessarin_data::dbus::Struct>) {
          QVariantList fields;
          for (const Value& field : v.fields) fields << bus_value_to_qvariant(field);
          return fields;
        } else if constexpr (std::is_same_v<T, tessarin_data::dbus::Variant>) {
          // The variant layer disappears: an entry of an a{sv} dictionary holds the inner value
          // directly. A variant without a value becomes an invalid QVariant.
          return v.value ? bus_value_to_qvariant(*v.value) : QVariant();
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
          // Widening gives the unsigned types one representation: a byte 200 and a 32-bit 200 both
          // arrive as the qulonglong 200.
          return QVariant::fromValue(static_cast<qulonglong>(v));
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
          return QVariant(v);
        } else {
          // Whatever alternative is not named above lands here and must convert to qlonglong, so a
          // new non-integer alternative of Value needs a branch of its own.
          return QVariant::fromValue(static_cast<qlonglong>(v));
        }
      },
      value.storage());
}

}  // namespace

// A call received by the pump, answered once: by reply() or refuse() of its BusCall, or
// refused when the last reference to it goes away unanswered.
// What the pump thread sends when it next looks: the answers given on other threads. Calls
// hold it rather than their host, so that only adaptors keep a host alive.
struct BusOutbox {
  // Guards `messages`, which answering threads push to while the pump swaps the queue out.
  std::mutex mutex;
  std::deque<Message> messages;
};

// Held first by the closure queued to the adaptor, then by the BusCall made from it.
struct BusCall::Pending {
  Message message;
  std::shared_ptr<BusOutbox> outbox;
  std::atomic<bool> answered{false};

  ~Pending();
  void answer(std::optional<std::pair<std::string, std::string>> error);
};

// One connection to the session bus per well-known name, shared by the adaptors that serve
// objects under that name, with the pump thread that receives their calls.
class BusHost {
 public:
  // The host of `service`, made and started on first use.
  static std::shared_ptr<BusHost> for_service(const std::string& service) {
    // The map holds weak pointers, so it does not keep a host running, and an expired entry is
    // replaced by a new host. One lock spans lookup and creation, so two callers cannot each start
    // a host for the same name.
    static std::mutex hosts_mutex;
    static std::map<std::string, std::weak_ptr<BusHost>> hosts;
    std::lock_guard lock(hosts_mutex);
    if (auto existing = hosts[service].lock()) return existing;
    auto host = std::shared_ptr<BusHost>(new BusHost(service));
    // The thread gets a raw pointer on purpose: a shared one would let the pump keep its own host
    // alive, and the destructor that stops it would not run.
    host->thread_ = std::thread([raw = host.get()] { raw->pump(); });
    hosts[service] = host;
    return host;
  }

  BusHost(const BusHost&) = delete;
  BusHost& operator=(const BusHost&) = delete;

  // pump() uses the members through a raw pointer, so the join must finish before they are
  // destroyed. The loop reads stopping_ once per turn, after its current receive slice.
  ~BusHost() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void add(BusAdaptor* adaptor, std::string path, std::string iface,
           std::map<std::string, std::vector<std::string>> methods) {
    std::lock_guard lock(mutex_);
    objects_.push_back({std::move(path), std::move(iface), adaptor, std::move(methods)});
    // An adaptor added before the claim is announced by pump() instead. Both sides look at
    // claimed_ and objects_ under mutex_, so one added around that moment is neither missed nor
    // told twice.
    if (claimed_) announce(adaptor);
  }

  void remove(BusAdaptor* adaptor) {
    std::lock_guard lock(mutex_);
    // The comparison works from ~BusAdaptor because Qt clears QPointers later, in ~QObject.
    // Afterwards dispatch() can no longer match this adaptor.
    std::erase_if(objects_, [&](const ServedObject& o) { return o.adaptor == adaptor; });
  }

 private:
  struct ServedObject {
    std::string path;
    std::string iface;
    QPointer<BusAdaptor> adaptor;
    std::map<std::string, std::vector<std::string>> methods;  // member -> input signatures
  };

  explicit BusHost(std::string service) : service_(std::move(service)) {}

  // Tells the adaptor on its thread that it is served. Called with mutex_ held.
  static void announce(const QPointer<BusAdaptor>& adaptor) {
    // Queuing makes mark_registered() run on the adaptor's thread, after this returns, so a
    // handler of its signal does not run inside the caller's lock on mutex_.
    QMetaObject::invokeMethod(
        adaptor.data(),
        [adaptor] {
          if (adaptor) adaptor->mark_registered();
        },
        Qt::QueuedConnection);
  }

  // Failing to connect or to claim the name ends the thread with claimed_ still false, so the
  // adaptors stay unregistered.
  void pump() {
    auto connection = Connection::session();
    if (!connection) {
      base::log::warn(kBusAdaptorLogTarget, "could not reach the session bus: {}",
                      connection.error().to_string());
      return;
    }
    auto claimed = tessarin_data::dbus::request_name(*connection, service_, kClaimTimeout);
    if (!claimed) {
      base::log::warn(kBusAdaptorLogTarget, "could not own {}: {}", service_,
                      claimed.error().to_string());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      claimed_ = true;
      for (const ServedObject& object : objects_) announce(object.adaptor);
    }
    while (!stopping_) {
      std::deque<Message> answers;
      {
        std::lock_guard lock(outbox_->mutex);
        // Taking the whole queue at once keeps the lock short: a thread that answers a call does
        // not wait for the bus to send.
        answers.swap(outbox_->messages);
      }
      for (const Message& answer : answers) (void)connection->send(answer);
      // The wait is short because a newly queued answer does not interrupt it: an answer pushed
      // just after the swap leaves once a message arrives or the 20 ms slice ends.
      auto message = connection->receive(kBusPumpSlice);
      if (!message) {
        base::log::warn(kBusAdaptorLogTarget, "lost the session bus: {}",
                        message.error().to_string());
        break;
      }
      if (*message && (*message)->kind() == Message::Kind::MethodCall) {
        dispatch(*connection, std::move(**message));
      }
    }
  }

  // Checks path, interface, member and signature in that order, so the error tells which level
  // failed. With /a serving only interface X, a call to /a with interface Y gets UnknownInterface,
  // and a call to /b gets UnknownObject.
  void dispatch(Connection& connection, Message call) {
    // Sends directly instead of through the outbox, as this already is the pump thread. It reads
    // `call`, so it must not be used once the call has been moved into `pending`.
    auto refuse = [&](std::string_view name, std::string_view text) {
      if (auto answer = Message::error(call, name, text)) (void)connection.send(*answer);
    };
    // Copied out of the locked block, because `found` points into objects_, which add() and
    // remove() may change once the lock is released.
    QPointer<BusAdaptor> adaptor;
    {
      std::lock_guard lock(mutex_);
      const ServedObject* found = nullptr;
      bool path_known = false;
      for (const ServedObject& object : objects_) {
        if (object.path != call.path()) continue;
        path_known = true;
        // The search goes on after a match, so of two adaptors with the same path and interface
        // the one added last gets the call.
        if (object.iface == call.interface()) found = &object;
      }
      if (!found) {
        if (path_known) {
          refuse("org.freedesktop.DBus.Error.UnknownInterface", "no such interface");
        } else {
          refuse("org.freedesktop.DBus.Error.UnknownObject", "no such object");
        }
        return;
      }
      auto method = found->methods.find(call.member());
      if (method == found->methods.end()) {
        refuse("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        return;
      }
      // Signatures are compared as whole texts: a member that lists "as" and "asa{sv}" refuses a
      // call with "s".
      if (std::find(method->second.begin(), method->second.end(), call.signature()) ==
          method->second.end()) {
        refuse("org.freedesktop.DBus.Error.InvalidArgs", "unexpected arguments");
        return;
      }
      adaptor = found->adaptor;
    }
    if (!adaptor) {
      refuse("org.freedesktop.DBus.Error.UnknownObject", "no such object");
      return;
    }
    auto args = call.args();
    if (!args) {
      refuse("org.freedesktop.DBus.Error.InvalidArgs", args.error().to_string());
      return;
    }
    QVariantList values;
    for (const Value& arg : *args) values << bus_value_to_qvariant(arg);
    // Must be read before the next statement moves the call away.
    const QString member = QString::fromStdString(call.member());
    auto pending = std::make_shared<BusCall::Pending>(std::move(call), outbox_);
    // Dropped with the adaptor when it is gone meanwhile: the call is refused then.
    QMetaObject::invokeMethod(
        adaptor.data(),
        [adaptor, member, values, pending]() mutable {
          if (adaptor) adaptor->deliver(member, values, std::move(pending));
        },
        Qt::QueuedConnection);
  }

  const std::string service_;
  std::mutex mutex_;
  std::vector<ServedObject> objects_;
  const std::shared_ptr<BusOutbox> outbox_ = std::make_shared<BusOutbox>();
  bool claimed_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Runs on whichever thread drops the last reference; that works because answer() touches only this
// object and the locked outbox, not the host.
BusCall::Pending::~Pending() {
  if (!answered) {
    answer(std::pair<std::string, std::string>{"org.freedesktop.DBus.Error.Failed",
                                               "the call was not answered"});
  }
}

// Without an error it builds an empty method return. The exchange lets the first caller alone
// through, so a reply() after a refuse() queues nothing.
void BusCall::Pending::answer(std::optional<std::pair<std::string, std::string>> error) {
  if (answered.exchange(true)) return;
  auto answer = error ? Message::error(message, error->first, error->second)
                      : Message::method_return(message);
  if (!answer) return;
  std::lock_guard lock(outbox->mutex);
  outbox->messages.push_back(std::move(*answer));
}

BusCall::BusCall(std::shared_ptr<Pending> call) : call_(std::move(call)) {}

BusCall::~BusCall() = default;

void BusCall::reply() {
  answered_ = true;
  call_->answer(std::nullopt);
  // A call that is not deferred is deleted by deliver(). One answered later frees itself through
  // the event loop, so the object still exists while the QML code calling this method finishes.
  if (deferred_) deleteLater();
}

void BusCall::refuse(const QString& name, const QString& text) {
  answered_ = true;
  call_->answer(std::pair{name.toStdString(), text.toStdString()});
  if (deferred_) deleteLater();
}

BusAdaptor::BusAdaptor(QObject* parent) : QObject(parent) {}

// Unregisters before host_ is released, since that release may destroy the host and join its pump.
// host_ is null if componentComplete() never ran.
BusAdaptor::~BusAdaptor() {
  if (host_) host_->remove(this);
}

void BusAdaptor::mark_registered() {
  if (registered_) return;
  registered_ = true;
  Q_EMIT registeredChanged();
}

// The properties are read once, here: a later change to service, path, iface or methods does not
// reach the host.
void BusAdaptor::componentComplete() {
  std::map<std::string, std::vector<std::string>> methods;
  for (auto it = methods_.cbegin(); it != methods_.cend(); ++it) {
    auto& signatures = methods[it.key().toStdString()];
    // toStringList() makes a one-element list of a single string, so "as" and ["as"] are handled
    // alike.
    for (const QString& signature : it.value().toStringList()) {
      signatures.push_back(signature.toStdString());
    }
  }
  host_ = BusHost::for_service(service_.toStdString());
  host_->add(this, path_.toStdString(), iface_.toStdString(), std::move(methods));
}

void BusAdaptor::deliver(const QString& member, const QVariantList& args,
                         std::shared_ptr<BusCall::Pending> pending) {
  auto* call = new BusCall(std::move(pending));
  // Without this the JavaScript garbage collector could take over an object that has no parent;
  // the lifetime is decided below instead.
  QQmlEngine::setObjectOwnership(call, QQmlEngine::CppOwnership);
  Q_EMIT called(member, args, call);
  // A handler that does nothing gets the empty reply here and the call is deleted; after refuse()
  // it is just deleted; after defer() alone it is kept. The signal must therefore be delivered
  // directly, before these checks.
  if (!call->answered() && !call->deferred()) call->reply();
  if (call->deferred() && !call->answered()) {
    // Answered later; refused with the adaptor if it never is.
    call->setParent(this);
  } else {
    delete call;
  }
}

void register_bus_types() {
  qmlRegisterType<BusAdaptor>("SailfishApp.Bus", 1, 0, "BusAdaptor");
  qmlRegisterUncreatableType<BusCall>("SailfishApp.Bus", 1, 0, "BusCall",
                                      "a call comes with the called signal");
}

}  // namespace SailfishApp
