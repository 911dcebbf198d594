/*
 * Builds the editor's about box: a bold name, the version, a line on its purpose and an OK button
 * that closes it.
 */
#include "tools/collation_editor/ce_about_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra {

CollationAboutDialog::CollationAboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Kovra Collation Editor");
  // Widgets and layout belong to the dialog through Qt's parent links and are deleted with it.
  auto* layout = new QVBoxLayout(this);
  auto* name = new QLabel("Kovra Collation Editor", this);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  layout->addWidget(name, 0, Qt::AlignHCenter);
  layout->addWidget(new QLabel(QString("Version %1").arg(kCollationEditorVersion), this), 0, Qt::AlignHCenter);
  layout->addWidget(new QLabel("Edits the case maps and the sort order of an instance's collation file.", this));
  // OK is both the default button and the one Escape presses.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  // Holds the dialog at the size its contents ask for, so the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace kovra
