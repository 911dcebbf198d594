// One of the editor's three grids as a Qt table model over the document: a case grid
// (code, its Dec and Hex, then the mapped code in the same three forms, the last three
// editable) or the sort grid (the code at each sort position in the three forms).
#pragma once

#include <QAbstractTableModel>

#include "tools/collation_editor/ce_collation_doc.h"

namespace kovra {

enum class GridKind { upper, lower, order };

class CollationGridModel : public QAbstractTableModel {
 public:
  CollationGridModel(CollationDoc& doc, GridKind kind, QObject* parent);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Stores an edited text of columns 3 to 5 of a case grid (CollationDoc::store_cell).
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  // Every cell changed (after New, Open or a move in the sort list).
  void refresh();
  // The form of a column: columns 0 and 3 are symbols, 1 and 4 decimal, 2 and 5 hex.
  static CellForm form_of(int column) { return CellForm(column % 3); }

 private:
  CollationDoc& doc_;
  GridKind kind_;
};

}  // namespace kovra
