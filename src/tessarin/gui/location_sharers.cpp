/*
 * Serves the stored sharers to QML as a flat, read-only list. `roleNames` gives each role the name
 * that a delegate uses, and `data` maps the same role back to a field, so a new field needs an
 * entry in the enum and in both methods.
 */
#include "tessarin/gui/location_sharers.hpp"

namespace tessarin::gui::location_sharers {

namespace {

enum SharerRole {
  // Roles count up from Qt::UserRole (256), so `kSharerLabel` is 263.
  kSharerJid = Qt::UserRole,
  kSharerDisplayName,
  kSharerPhoto,
  kSharerEncrypted,
  kSharerUpdatedAt,
  kSharerLatitude,
  kSharerLongitude,
  kSharerLabel,
};

}  // namespace

int LocationSharersModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent has none.
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant LocationSharersModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const LocationSharerItem& item = items_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case kSharerJid:
      return item.jid;
    case kSharerDisplayName:
      return item.display_name;
    case kSharerPhoto:
      return item.photo;
    case kSharerEncrypted:
      return item.encrypted;
    case kSharerUpdatedAt:
      // The explicit qint64 matters where std::int64_t is `long`, for which QVariant has no
      // constructor.
      return QVariant::fromValue<qint64>(item.updated_at);
    case kSharerLatitude:
      return item.latitude;
    case kSharerLongitude:
      return item.longitude;
    case kSharerLabel:
      return item.label;
    default:
      return {};
  }
}

QHash<int, QByteArray> LocationSharersModel::roleNames() const {
  return {{kSharerJid, "jid"},
          {kSharerDisplayName, "displayName"},
          {kSharerPhoto, "photo"},
          {kSharerEncrypted, "encrypted"},
          {kSharerUpdatedAt, "updatedAt"},
          {kSharerLatitude, "latitude"},
          {kSharerLongitude, "longitude"},
          {kSharerLabel, "label"}};
}

void LocationSharersModel::reset(std::vector<LocationSharerItem> items) {
  // Views drop their old indexes between these two calls, so the swap must stay inside.
  beginResetModel();
  items_ = std::move(items);
  endResetModel();
}

}  // namespace tessarin::gui::location_sharers
