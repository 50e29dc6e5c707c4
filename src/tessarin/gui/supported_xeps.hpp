#pragma once

// `SupportedXepsModel`: the extensions the client implements, searchable, and one extension's
// whole document as an article, all from the table compiled into the program. Module
// tessarin::gui::supported_xeps.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

#include <vector>

namespace tessarin::gui {

// A list model of rows of values, one value per role, roles in the order given.
class RowsModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit RowsModel(std::vector<QByteArray> roles, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Replaces every row as one model reset.
  void reset_rows(std::vector<std::vector<QVariant>> rows);
  const std::vector<std::vector<QVariant>>& rows() const { return rows_; }

 private:
  std::vector<QByteArray> roles_;
  std::vector<std::vector<QVariant>> rows_;
};

class SupportedXepsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* xeps READ xeps NOTIFY xepsChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(QObject* articleBlocks READ articleBlocks NOTIFY articleChanged)
  Q_PROPERTY(QString articleNumber READ articleNumber NOTIFY articleChanged)
  Q_PROPERTY(QString articleName READ articleName NOTIFY articleChanged)
  Q_PROPERTY(QString officialStatus READ officialStatus NOTIFY articleChanged)
  Q_PROPERTY(QString xepType READ xepType NOTIFY articleChanged)
  Q_PROPERTY(QString supportStatus READ supportStatus NOTIFY articleChanged)
  Q_PROPERTY(QString supportVersion READ supportVersion NOTIFY articleChanged)
  Q_PROPERTY(QString supportNote READ supportNote NOTIFY articleChanged)

 public:
  explicit SupportedXepsModel(QObject* parent = nullptr);

  // Rebuilds the list with the current search text.
  Q_INVOKABLE void loadXeps();
  // Loads the article of "XEP-0198" or "0198"; false, clearing the article, when no record
  // has that number.
  Q_INVOKABLE bool loadArticle(const QString& number);

  QObject* xeps() { return &xeps_; }
  QString searchText() const { return search_text_; }
  void setSearchText(const QString& text);
  QObject* articleBlocks() { return &article_blocks_; }
  QString articleNumber() const { return article_[0]; }
  QString articleName() const { return article_[1]; }
  QString officialStatus() const { return article_[2]; }
  QString xepType() const { return article_[3]; }
  QString supportStatus() const { return article_[4]; }
  QString supportVersion() const { return article_[5]; }
  QString supportNote() const { return article_[6]; }

 signals:
  void xepsChanged();
  void searchTextChanged();
  void articleChanged();

 private:
  RowsModel xeps_;
  RowsModel article_blocks_;
  QString search_text_;
  // Number, name, official status, type, support status, support version, support note.
  QString article_[7];
};

}  // namespace tessarin::gui
