/*
 * Fills two list models from the compiled table: the extensions that match the search, and the
 * blocks of one article. A changed search text runs loadXeps, which filters the table and replaces
 * all rows at once; before the first load the list is empty. loadArticle works apart from the
 * search and copies one record's fields and its range of blocks. The rows hold QString copies, not
 * references into the table.
 */
#include "tessarin/gui/supported_xeps.hpp"

#include <string>
#include <string_view>

#include "tessarin/gui/supported_xeps_table.hpp"

namespace tessarin::gui {

namespace {

using xep_table::text_of;

QString qtext(xep_table::TextRef ref) {
  std::string_view text = text_of(ref);
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The query must already be trimmed and in lower case, because only the table's side is lowered
// here. For record "0198", "198" matches the bare number and "xep-0198" the prefixed one.
bool xep_matches(const xep_table::GeneratedXep& xep, const QString& query) {
  if (query.isEmpty()) return true;
  QString number = qtext(xep.number);
  return number.contains(query) || (QStringLiteral("xep-") + number).contains(query) ||
         qtext(xep.name).toLower().contains(query) || qtext(xep.abstract).toLower().contains(query);
}

}  // namespace

RowsModel::RowsModel(std::vector<QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

int RowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowsModel::data(const QModelIndex& index, int role) const {
  // This reverses roleNames: Qt::UserRole + 1 is column 0. A smaller role such as Qt::DisplayRole
  // gives a negative number, which wraps to a huge size_t and fails the column check below.
  auto column = static_cast<std::size_t>(role - Qt::UserRole - 1);
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size()) ||
      column >= roles_.size()) {
    return {};
  }
  return rows_[static_cast<std::size_t>(index.row())][column];
}

QHash<int, QByteArray> RowsModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (std::size_t i = 0; i < roles_.size(); ++i) {
    names.insert(Qt::UserRole + 1 + static_cast<int>(i), roles_[i]);
  }
  return names;
}

void RowsModel::reset_rows(std::vector<std::vector<QVariant>> rows) {
  // The rows may change only between these two calls, or attached views would keep indexes into
  // the old rows.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

SupportedXepsModel::SupportedXepsModel(QObject* parent)
    : QObject(parent),
      xeps_({"number", "title", "subtitle", "summary"}),
      article_blocks_({"kind", "text", "caption", "level"}) {}

void SupportedXepsModel::loadXeps() {
  // Only this copy is normalised; search_text_ keeps what the user typed, so the text field is not
  // rewritten.
  QString query = search_text_.trimmed().toLower();
  std::vector<std::vector<QVariant>> rows;
  for (std::size_t i = 0; i < xep_table::kXepCount; ++i) {
    const auto& xep = xep_table::kXeps[i];
    if (!xep_matches(xep, query)) continue;
    QString number = QStringLiteral("XEP-") + qtext(xep.number);
    rows.push_back({number, number, qtext(xep.name), qtext(xep.abstract)});
  }
  xeps_.reset_rows(std::move(rows));
  emit xepsChanged();
}

void SupportedXepsModel::setSearchText(const QString& text) {
  if (text == search_text_) return;
  search_text_ = text;
  loadXeps();
  emit searchTextChanged();
}

bool SupportedXepsModel::loadArticle(const QString& number) {
  std::string wanted = number.toStdString();
  // "XEP-0198" becomes "0198". The prefix is compared with its case, so "xep-0198" finds no
  // record.
  if (wanted.size() >= 4 && wanted.starts_with("XEP-")) wanted.erase(0, 4);
  const xep_table::GeneratedXep* found = nullptr;
  for (std::size_t i = 0; i < xep_table::kXepCount && !found; ++i) {
    if (text_of(xep_table::kXeps[i].number) == wanted) found = &xep_table::kXeps[i];
  }
  std::vector<std::vector<QVariant>> blocks;
  if (found) {
    for (std::uint32_t i = 0; i < found->block_count; ++i) {
      const auto& block = xep_table::kBlocks[found->first_block + i];
      blocks.push_back({qtext(block.kind), qtext(block.text), qtext(block.caption),
                        static_cast<int>(block.level)});
    }
    article_[0] = QStringLiteral("XEP-") + qtext(found->number);
    article_[1] = qtext(found->name);
    article_[2] = qtext(found->official_status);
    article_[3] = qtext(found->type);
    article_[4] = qtext(found->support_status);
    article_[5] = qtext(found->support_version);
    article_[6] = qtext(found->support_note);
  } else {
    // The blocks stay empty on this path, so the reset below also clears the article's list.
    for (QString& field : article_) field = QString();
  }
  article_blocks_.reset_rows(std::move(blocks));
  emit articleChanged();
  return found != nullptr;
}

}  // namespace tessarin::gui
