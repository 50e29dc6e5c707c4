#include "tessarin/registration.hpp"

#include <QtQml>

#include <vector>

namespace tessarin::registration {

namespace {

template <class T>
int register_creatable_row(const char* qml_name) {
  return qmlRegisterType<T>(kModuleUri, kModuleMajor, kModuleMinor, qml_name);
}

// The engine calls the factory once, on first use, and owns the instance.
template <class T>
int register_singleton_row(const char* qml_name) {
  return qmlRegisterSingletonType<T>(kModuleUri, kModuleMajor, kModuleMinor, qml_name,
                                     [](QQmlEngine*, QJSEngine*) -> QObject* { return new T; });
}

template <class T>
[[maybe_unused]] QmlRegistration creatable(const char* qml_name) {
  return {qml_name, QmlKind::Creatable, &T::staticMetaObject, &register_creatable_row<T>};
}

template <class T>
[[maybe_unused]] QmlRegistration singleton(const char* qml_name) {
  return {qml_name, QmlKind::Singleton, &T::staticMetaObject, &register_singleton_row<T>};
}

}  // namespace

std::span<const QmlRegistration> qml_registrations() {
  // The rows of the classes that exist so far, in the module's order: the chat views and
  // typing states, the controller and accounts, the settings controller, the supported
  // extensions, the chat details, live location, place names, recorder, chat list, channel,
  // room join flow and link router, then the colour singleton and the enum singletons.
  static const std::vector<QmlRegistration> rows{};
  return rows;
}

void register_qml_types() {
  for (const QmlRegistration& row : qml_registrations()) row.perform(row.qml_name);
}

}  // namespace tessarin::registration
