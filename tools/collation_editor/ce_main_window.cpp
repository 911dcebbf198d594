/*
 * Builds the editor's window and turns each user action into a call on the document, followed by a
 * refresh of the grids it touched. Construction has a fixed order: the actions come first, because
 * the menus and the tool bar look them up by command, and the pages follow. Grids, models and
 * actions sit in arrays indexed by their enum values, so a new enum value needs a larger array
 * too. Questions to the user go through a replaceable set of functions, which starts out as Qt's
 * own dialogs.
 */
#include "tools/collation_editor/ce_main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDialog>
#include <QHeaderView>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>

#include "tools/collation_editor/ce_about_dialog.h"
#include "tools/collation_editor/ce_code_delegate.h"

namespace kovra {

namespace {

// Must equal the place of GridKind::order in the list that build_pages walks.
constexpr int kSortPage = 2;
constexpr const char* kFileFilter = "Nat file (*.n *.N);;All files (*)";

// "Short| long": the short part is the tool tip, the long one the status bar's text.
void set_hint(QAction* action, const QString& hint) {
  // "New| Create new collation file" splits into "New" and "Create new collation file". Without a
  // bar the index is -1, and both hints get the whole text. With nothing before the bar the tool
  // tip is empty, and QAction falls back on the action's text.
  const qsizetype bar = hint.indexOf('|');
  action->setToolTip(hint.left(bar).trimmed());
  action->setStatusTip(hint.mid(bar + 1).trimmed());
}

// Rows as high as the grid's font needs, not the style's default.
void fit_rows(QTableView* grid) { grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6); }

std::optional<std::string> chosen_file(QFileDialog& dialog) {
  // An accepted dialog without a file counts as cancelled.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first().toStdString();
}

}  // namespace

CollationMainWindow::CollationMainWindow() {
  setWindowTitle(kCollationEditorCaption);
  build_actions();
  build_menus_and_tool_bar();
  build_pages();
  // The first call creates the bar; without it the status tips would have nowhere to appear.
  statusBar();
  dialogs_ = qt_dialogs();
  resize(471, 569);
  // Needs the size set just before. For 471 by 569 the window's own centre is (235, 284); on a
  // free area of 1920 by 1080 at the origin, centred at (959, 539), the window moves to (724,
  // 255).
  if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

// The window is the action's parent and deletes it; the array entry is only for finding it again.
QAction* CollationMainWindow::add_action(EditorCommand command, const QString& text, const QString& hint) {
  auto* action = new QAction(text, this);
  set_hint(action, hint);
  actions_[size_t(command)] = action;
  return action;
}

void CollationMainWindow::build_actions() {
  QStyle* look = style();
  QAction* a = add_action(EditorCommand::new_file, "&New", "New| Create new collation file");
  a->setShortcut(QKeySequence("Ctrl+N"));
  a->setIcon(look->standardIcon(QStyle::SP_FileIcon));
  connect(a, &QAction::triggered, this, [this] {
    // An abandoned command has put no new tables in the document, so the grids are left alone.
    if (doc_.command_new(dialogs_)) refresh_grids();
  });
  a = add_action(EditorCommand::open, "&Open...", "Open| Open collation file");
  a->setShortcut(QKeySequence("Ctrl+O"));
  a->setIcon(look->standardIcon(QStyle::SP_DialogOpenButton));
  connect(a, &QAction::triggered, this, [this] {
    if (doc_.command_open(dialogs_)) refresh_grids();
  });
  a = add_action(EditorCommand::save, "Save", "Save| Save current collation file");
  a->setShortcut(QKeySequence("Ctrl+S"));
  a->setIcon(look->standardIcon(QStyle::SP_DialogSaveButton));
  // Saving writes the tables without changing them, so no refresh follows.
  connect(a, &QAction::triggered, this, [this] { doc_.command_save(dialogs_); });
  a = add_action(EditorCommand::save_as, "Save &As...", "Save As| Save current collation as other file");
  connect(a, &QAction::triggered, this, [this] { doc_.command_save_as(dialogs_); });
  a = add_action(EditorCommand::exit, "&Exit", "| Exit collation editor");
  // Goes through the window's close, not the application's quit, so that closeEvent can still
  // refuse.
  connect(a, &QAction::triggered, this, &QWidget::close);
  a = add_action(EditorCommand::change_font, "Change &Font...", "| Change current font in symbol lists");
  connect(a, &QAction::triggered, this, [this] { change_font(); });
  a = add_action(EditorCommand::shift_up, "Shift &Up", "Shift up| Shift selected symbol to one prior");
  a->setShortcut(QKeySequence("Ctrl+U"));
  a->setIcon(look->standardIcon(QStyle::SP_ArrowUp));
  // The window opens on a case page, and show_page runs only when the page changes, so the shift
  // actions have to start disabled.
  a->setEnabled(false);
  connect(a, &QAction::triggered, this, [this] { shift(true); });
  a = add_action(EditorCommand::shift_down, "Shift &Down", "Shift down| Shift current symbol to one next");
  a->setShortcut(QKeySequence("Ctrl+D"));
  a->setIcon(look->standardIcon(QStyle::SP_ArrowDown));
  a->setEnabled(false);
  connect(a, &QAction::triggered, this, [this] { shift(false); });
  a = add_action(EditorCommand::about, "&About...", "| About this collation editor");
  connect(a, &QAction::triggered, this, [this] { CollationAboutDialog(this).exec(); });
}

void CollationMainWindow::build_menus_and_tool_bar() {
  QMenu* file = menuBar()->addMenu("&File");
  file->menuAction()->setStatusTip("File operations, open, save.");
  for (const EditorCommand c : {EditorCommand::new_file, EditorCommand::open, EditorCommand::save, EditorCommand::save_as}) {
    file->addAction(action(c));
  }
  file->addSeparator();
  file->addAction(action(EditorCommand::exit));
  QMenu* edit = menuBar()->addMenu("&Edit");
  edit->menuAction()->setStatusTip("Edit operations");
  edit->addAction(action(EditorCommand::change_font));
  edit->addSeparator();
  edit->addAction(action(EditorCommand::shift_up));
  edit->addAction(action(EditorCommand::shift_down));
  QMenu* help = menuBar()->addMenu("&Help");
  help->menuAction()->setStatusTip("Help on program");
  help->addAction(action(EditorCommand::about));

  QToolBar* tools = addToolBar("Tools");
  tools->setMovable(false);
  for (const EditorCommand c : {EditorCommand::new_file, EditorCommand::open, EditorCommand::save, EditorCommand::shift_up,
                                EditorCommand::shift_down}) {
    tools->addAction(action(c));
  }
}

void CollationMainWindow::build_pages() {
  pages_ = new QTabWidget(this);
  static const char* const kPageTitles[] = {"To Upper Case", "To Lower Case", "Sort Order"};
  static const int kColumnWidths[] = {67, 63, 64, 64, 64, 64};
  // This order is the tab order and has to follow the enum, since the titles are picked by kind
  // while show_page compares tab indexes.
  for (const GridKind kind : {GridKind::upper, GridKind::lower, GridKind::order}) {
    auto* model = new CollationGridModel(doc_, kind, this);
    auto* grid = new QTableView(pages_);
    grid->setModel(model);
    grid->verticalHeader()->hide();
    fit_rows(grid);
    // The sort grid has three columns and uses only the first three widths.
    for (int column = 0; column < model->columnCount(); ++column) grid->setColumnWidth(column, kColumnWidths[column]);
    if (kind == GridKind::order) {
      // A shift moves a whole sort position, so whole rows are selected, one at a time.
      grid->setSelectionBehavior(QAbstractItemView::SelectRows);
      grid->setSelectionMode(QAbstractItemView::SingleSelection);
      grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    } else {
      // The view does not take ownership of a delegate, so the grid is given as its parent.
      grid->setItemDelegate(new CollationCodeDelegate(grid));
      grid->setSelectionMode(QAbstractItemView::SingleSelection);
      // CurrentChanged opens the editor as soon as a cell becomes current. The left three columns
      // stay closed because the model does not flag them as editable.
      grid->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::SelectedClicked |
                            QAbstractItemView::DoubleClicked | QAbstractItemView::AnyKeyPressed);
      grid->setStatusTip("To edit click in right 3 columns");
    }
    models_[size_t(kind)] = model;
    grids_[size_t(kind)] = grid;
    pages_->addTab(grid, kPageTitles[size_t(kind)]);
  }
  pages_->setCurrentIndex(0);
  // Connected once all tabs are in, because adding the first tab already emits currentChanged.
  connect(pages_, &QTabWidget::currentChanged, this, [this](int page) { show_page(page); });
  setCentralWidget(pages_);
}

// The functions capture this window as the dialogs' parent, so the set may be used only while the
// window lives.
CollationDialogs CollationMainWindow::qt_dialogs() {
  CollationDialogs dialogs;
  dialogs.ask_to_save = [this] {
    const auto answer = QMessageBox::question(this, kCollationEditorCaption, kAskToSaveText,
                                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Yes) return SaveAnswer::yes;
    // Escape or the box's close button counts as Cancel, so whatever is not a clear Yes or No
    // abandons the command.
    return answer == QMessageBox::No ? SaveAnswer::no : SaveAnswer::cancel;
  };
  dialogs.choose_file_to_open = [this] {
    QFileDialog dialog(this, "Select Collation File", QString(), kFileFilter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setDefaultSuffix("n");
    return chosen_file(dialog);
  };
  dialogs.choose_file_to_save = [this] {
    QFileDialog dialog(this, "Save Collation File", QString(), kFileFilter);
    // AnyFile accepts a name that does not exist yet, which the open dialog's ExistingFile
    // refuses.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without a suffix gets this one: "latin" becomes "latin.n".
    dialog.setDefaultSuffix("n");
    return chosen_file(dialog);
  };
  dialogs.show_error = [this](const std::string& text) {
    QMessageBox::critical(this, kCollationEditorCaption, QString::fromStdString(text));
  };
  dialogs.show_notice = [this](const std::string& text) {
    QMessageBox::information(this, kCollationEditorCaption, QString::fromStdString(text));
  };
  return dialogs;
}

void CollationMainWindow::refresh_grids() {
  // New and Open replace both case maps and the order, so all three models are told.
  for (CollationGridModel* model : models_) model->refresh();
}

void CollationMainWindow::show_page(int page) {
  // The menu and the tool bar share the action, so this one switch also covers its shortcut.
  action(EditorCommand::shift_up)->setEnabled(page == kSortPage);
  action(EditorCommand::shift_down)->setEnabled(page == kSortPage);
}

void CollationMainWindow::shift(bool up) {
  QTableView* order = grid(GridKind::order);
  const QModelIndex current = order->currentIndex();
  if (!current.isValid()) return;
  // In the sort grid the row number is the sort position, 0 to 255, which fits the type.
  const auto position = uint8_t(current.row());
  const uint8_t moved = up ? doc_.shift_up(position) : doc_.shift_down(position);
  if (moved == position) return;
  models_[size_t(GridKind::order)]->refresh();
  // The selection follows the code, so repeated shifts carry the same one along: from position 66,
  // two shifts up lead to 65 and then 64.
  order->selectRow(moved);
}

void CollationMainWindow::change_font() {
  bool chosen = false;
  // The upper grid's font can stand for all three because the loop below sets them together.
  const QFont font = QFontDialog::getFont(&chosen, grid(GridKind::upper)->font(), this);
  if (!chosen) return;
  for (QTableView* g : grids_) {
    g->setFont(font);
    // The row height was worked out from the old font and does not follow a new one by itself.
    fit_rows(g);
  }
}

void CollationMainWindow::closeEvent(QCloseEvent* event) {
  // This may show dialogs and wait for the answer; an ignored event keeps the window open.
  if (doc_.command_close(dialogs_)) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace kovra
