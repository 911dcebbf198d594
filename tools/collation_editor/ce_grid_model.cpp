/*
 * Presents one table of the document as a grid of 256 rows, working out each cell when a view asks
 * and keeping no copy. The grid's kind picks the table, the row indexes it and the column picks
 * the text form. An edit passes through setData to the document, which decides whether the text
 * stores anything.
 */
#include "tools/collation_editor/ce_grid_model.h"

namespace kovra {

namespace {

constexpr int kCaseColumns = 6;
constexpr int kOrderColumns = 3;

// Gives lower for the sort grid too, so callers must rule that kind out first.
CaseMap case_map_of(GridKind kind) { return kind == GridKind::upper ? CaseMap::upper : CaseMap::lower; }

}  // namespace

CollationGridModel::CollationGridModel(CollationDoc& doc, GridKind kind, QObject* parent)
    : QAbstractTableModel(parent), doc_(doc), kind_(kind) {}

// A valid parent is a cell, and a table's cells have no children.
int CollationGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 256; }

int CollationGridModel::columnCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return kind_ == GridKind::order ? kOrderColumns : kCaseColumns;
}

QVariant CollationGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  const auto row = uint8_t(index.row());
  // The left half of a case grid shows the row's own code, the right half what the map gives for
  // it. With the start tables, row 97 of the upper grid has 97 on the left and 65 on the right.
  uint8_t code = row;
  if (kind_ == GridKind::order) {
    code = doc_.order()[row];
  } else if (index.column() >= 3) {
    code = doc_.case_map(case_map_of(kind_))[row];
  }
  return QString::fromStdString(ce_cell_text(code, form_of(index.column())));
}

QVariant CollationGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return QAbstractTableModel::headerData(section, orientation, role);
  static const char* const kTitles[] = {"Symbol", "Dec", "Hex"};
  // Column 3 names the map instead of repeating "Symbol"; 4 and 5 wrap round to "Dec" and "Hex".
  if (section == 3) return kind_ == GridKind::upper ? QString("Upper") : QString("Lower");
  return QString(kTitles[section % 3]);
}

Qt::ItemFlags CollationGridModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractTableModel::flags(index);
  if (kind_ != GridKind::order && index.column() >= 3) flags |= Qt::ItemIsEditable;
  return flags;
}

bool CollationGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Without the flags test an edit on the sort grid would land in the lower-case map.
  if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
  if (!doc_.store_cell(case_map_of(kind_), uint8_t(index.row()), form_of(index.column()), value.toString().toStdString())) {
    return false;
  }
  // The three right-hand cells show one code, so editing one changes them all.
  emit dataChanged(this->index(index.row(), 3), this->index(index.row(), kCaseColumns - 1));
  return true;
}

void CollationGridModel::refresh() { emit dataChanged(index(0, 0), index(255, columnCount() - 1)); }

}  // namespace kovra
