#pragma once

// Stand-in for the phone platform's application library, as much of it as the application
// uses: the application object, its full-screen QML view and the installed data directory.
//
//   int argc = 1; char* argv[] = {name, nullptr};
//   QGuiApplication* app = SailfishApp::application(argc, argv);
//   QQuickView* view = SailfishApp::createView();
//   view->setSource(SailfishApp::pathTo("qml/vuzedid-tessarin.qml"));
//
// The data directory is "/usr/share/vuzedid-tessarin" where the application is installed; the
// variable TESSARIN_SHARE_DIR names another one (the source tree in a developer's run and in
// tests).

#include <QString>
#include <QUrl>

class QGuiApplication;
class QQuickView;

namespace SailfishApp {

inline constexpr char kInstalledDataDir[] = "/usr/share/vuzedid-tessarin";
inline constexpr char kDataDirVariable[] = "TESSARIN_SHARE_DIR";

// The process's application object, made on the first call from `argc` and `argv` (which must
// outlive it) and owned by the caller; later calls give the same object. It also registers the bus
// module
// ("SailfishApp.Bus" 1.0, see bus_adaptor.hpp).
QGuiApplication* application(int& argc, char** argv);

// A new view that sizes its root object to the window; the caller owns it.
QQuickView* createView();

// The file URL of `relative` inside the data directory.
QUrl pathTo(const QString& relative);

}  // namespace SailfishApp
