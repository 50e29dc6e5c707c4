#pragma once

// The QML module "Tessarin" 1.0: the object types QML pages create and the singletons they
// read, registered in one fixed order before any QML is loaded. Module tessarin::registration.
//
// A row for a new class goes into the table in registration.cpp at its place:
//   creatable<tessarin::gui::accounts::TessarinAccounts>("TessarinAccounts"),
//   singleton<PushStatusEnum>("PushStatus"),

#include <span>

struct QMetaObject;

namespace tessarin::registration {

inline constexpr char kModuleUri[] = "Tessarin";
inline constexpr int kModuleMajor = 1;
inline constexpr int kModuleMinor = 0;

enum class QmlKind { Creatable, Singleton };

struct QmlRegistration {
  const char* qml_name;
  QmlKind kind;
  const QMetaObject* meta_object;
  // Registers the row's class under `qml_name`; the QML type id.
  int (*perform)(const char* qml_name);
};

// The rows in registration order.
std::span<const QmlRegistration> qml_registrations();

// Registers every row, in order. Call it once, on the GUI thread, before QML is loaded.
void register_qml_types();

}  // namespace tessarin::registration
