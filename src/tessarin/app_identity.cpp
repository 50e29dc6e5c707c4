/*
 * Gives Qt one UTF-8 constant as both the application name and the organisation name.
 */
#include "tessarin/app_identity.hpp"

#include <QCoreApplication>

namespace tessarin::app_identity {

void set_app_identity() {
  QCoreApplication::setApplicationName(QString::fromUtf8(kAppName));
  QCoreApplication::setOrganizationName(QString::fromUtf8(kAppName));
}

}  // namespace tessarin::app_identity
