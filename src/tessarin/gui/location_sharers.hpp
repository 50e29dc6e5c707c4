#pragma once

// The controller's `locationSharers`: one row per contact whose location the account has
// stored, for the map page. It is only ever replaced whole. Module
// tessarin::gui::location_sharers.

#include <QAbstractListModel>
#include <QString>

#include <cstdint>
#include <vector>

namespace tessarin::gui::location_sharers {

struct LocationSharerItem {
  std::int64_t updated_at = 0;
  double latitude = 0.0;
  double longitude = 0.0;
  QString jid;
  QString display_name;
  // The avatar's URL, the centred variant where there is one; empty without an avatar.
  QString photo;
  QString label;
  bool encrypted = false;
};

class LocationSharersModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Replaces every row with one model reset.
  void reset(std::vector<LocationSharerItem> items);
  const std::vector<LocationSharerItem>& items() const { return items_; }

 private:
  std::vector<LocationSharerItem> items_;
};

}  // namespace tessarin::gui::location_sharers
