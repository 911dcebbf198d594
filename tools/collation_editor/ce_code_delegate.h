// The cell editor of columns 3 to 5 of the case grids: an editable combo box holding the
// 256 codes in the column's form, whose every change of text is stored at once.
#pragma once

#include <QStyledItemDelegate>

namespace kovra {

class CollationCodeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  // Nothing left to store: each change was stored as it was typed.
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
};

}  // namespace kovra
