#include "tools/collation_editor/ce_code_delegate.h"

#include <QComboBox>
#include <QPersistentModelIndex>
#include <QSignalBlocker>

#include "tools/collation_editor/ce_grid_model.h"

namespace kovra {

namespace {
constexpr const char* kFilledProperty = "kovrane_filled";
}  // namespace

QWidget* CollationCodeDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  auto* combo = new QComboBox(parent);
  combo->setEditable(true);
  // Typing must give exactly what was typed: no completion, no items added.
  combo->setCompleter(nullptr);
  combo->setInsertPolicy(QComboBox::NoInsert);
  const CellForm form = CollationGridModel::form_of(index.column());
  for (int code = 0; code < 256; ++code) combo->addItem(QString::fromStdString(ce_cell_text(uint8_t(code), form)));
  QAbstractItemModel* model = const_cast<QAbstractItemModel*>(index.model());
  const QPersistentModelIndex cell(index);
  QObject::connect(combo, &QComboBox::editTextChanged, combo, [model, cell](const QString& text) {
    if (cell.isValid()) model->setData(cell, text, Qt::EditRole);
  });
  return combo;
}

void CollationCodeDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* combo = static_cast<QComboBox*>(editor);
  // The editor starts with the cell's text; later redraws of the cell (each stored change
  // is one) leave what the user is typing alone.
  if (combo->property(kFilledProperty).toBool()) return;
  combo->setProperty(kFilledProperty, true);
  // Showing the cell's text is no edit.
  const QSignalBlocker quiet(combo);
  combo->setEditText(index.data(Qt::EditRole).toString());
}

void CollationCodeDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {}

}  // namespace kovra
