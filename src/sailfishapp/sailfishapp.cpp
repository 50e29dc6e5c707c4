/*
 * Provides the application object, the QML view and the data file URLs. The bus types are
 * registered before the application object is made, so they are known before QML that imports them
 * is loaded.
 */
#include "sailfishapp/sailfishapp.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QQuickView>

#include "sailfishapp/bus_adaptor.hpp"

namespace SailfishApp {

QGuiApplication* application(int& argc, char** argv) {
  if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return existing;
  }
  register_bus_types();
  return new QGuiApplication(argc, argv);
}

QQuickView* createView() {
  auto* view = new QQuickView;
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  return view;
}

QUrl pathTo(const QString& relative) {
  // An empty variable counts as unset. An absolute `relative` is returned by filePath unchanged,
  // whatever the base.
  const QByteArray overridden = qgetenv(kDataDirVariable);
  const QString base = overridden.isEmpty() ? QString::fromUtf8(kInstalledDataDir)
                                            : QString::fromLocal8Bit(overridden);
  return QUrl::fromLocalFile(QDir(base).filePath(relative));
}

}  // namespace SailfishApp
