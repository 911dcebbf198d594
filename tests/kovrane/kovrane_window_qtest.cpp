// The collation editor's window under Qt's offscreen platform: its layout, the cells of
// the grids, editing through the combo box, Shift Up and the ask-to-save flow on close.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include "tools/collation_editor/ce_about_dialog.h"
#include "tools/collation_editor/ce_main_window.h"

namespace kovra {
namespace {

// Reads the display text from the model rather than from the painted view, so it also works on a
// window that was never shown.
QString cell(const CollationMainWindow& window, GridKind kind, int row, int column) {
  const QAbstractItemModel* model = window.grid(kind)->model();
  return model->data(model->index(row, column), Qt::DisplayRole).toString();
}

// Takes the column count from the model, so comparing the result with a list of texts checks the
// number of columns as well as their contents.
QStringList row_texts(const CollationMainWindow& window, GridKind kind, int row) {
  QStringList texts;
  for (int column = 0; column < window.grid(kind)->model()->columnCount(); ++column) texts << cell(window, kind, row, column);
  return texts;
}

}  // namespace

// Qt Test runs each private slot as a test of its own. Each slot builds its own window or dialog,
// so an edit made in one does not reach the next.
class KovraneWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void layoutAndCaptions() {
    CollationMainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QString("Kovra Collation Editor"));
    QCOMPARE(window.size(), QSize(471, 569));
    QCOMPARE(window.pages()->count(), 3);
    QCOMPARE(window.pages()->tabText(0), QString("To Upper Case"));
    QCOMPARE(window.pages()->tabText(1), QString("To Lower Case"));
    QCOMPARE(window.pages()->tabText(2), QString("Sort Order"));
    QCOMPARE(window.pages()->currentIndex(), 0);
    const QAbstractItemModel* upper = window.grid(GridKind::upper)->model();
    QCOMPARE(upper->rowCount(), 256);
    QStringList headers;
    for (int column = 0; column < upper->columnCount(); ++column) headers << upper->headerData(column, Qt::Horizontal).toString();
    // "Dec" and "Hex" stand twice: columns 1 and 2 describe the row's own symbol, columns 4 and 5
    // the one it is mapped to.
    QCOMPARE(headers, QStringList({"Symbol", "Dec", "Hex", "Upper", "Dec", "Hex"}));
    QCOMPARE(window.grid(GridKind::lower)->model()->headerData(3, Qt::Horizontal).toString(), QString("Lower"));
    QCOMPARE(window.grid(GridKind::order)->model()->columnCount(), 3);
    QAction* fresh = window.action(EditorCommand::new_file);
    QCOMPARE(fresh->toolTip(), QString("New"));
    QCOMPARE(fresh->statusTip(), QString("Create new collation file"));
  }

  void cellsOfTheGrids() {
    CollationMainWindow window;
    // In a new window the row number is the character's code: row 97 is "a" (0x61), mapped to 65,
    // "A" (0x41).
    QCOMPARE(row_texts(window, GridKind::upper, 97), QStringList({"a", "97", "0x61", "A", "65", "0x41"}));
    QCOMPARE(row_texts(window, GridKind::lower, 65), QStringList({"A", "65", "0x41", "a", "97", "0x61"}));
    QCOMPARE(row_texts(window, GridKind::order, 200), QStringList({QString(QChar(200)), "200", "0xC8"}));
    // Code 10 is the line feed, a control character, and its symbol cell is expected to be empty.
    QCOMPARE(cell(window, GridKind::order, 10, 0), QString());
  }

  void typingIntoADecCellStoresEachChange() {
    CollationMainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTableView* grid = window.grid(GridKind::upper);
    const QModelIndex dec = grid->model()->index(97, 4);
    // The editor opens as the cell becomes the current one.
    grid->setCurrentIndex(dec);
    auto* combo = grid->findChild<QComboBox*>();
    QVERIFY(combo);
    QCOMPARE(combo->currentText(), QString("65"));
    // Opening the editor must not count as an edit, or merely moving through the grid would bring
    // up the question on close.
    QVERIFY(!window.doc().changed());
    // With the old text selected, the first key replaces "65"; otherwise the digits would be added
    // to it.
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), "300");
    QCOMPARE(combo->currentText(), QString("300"));
    // The model already holds the new value before Return is pressed. A code is one byte, so 300
    // is stored as 300 - 256 = 44, a comma (0x2C), while the combo box still shows what was typed.
    QCOMPARE(row_texts(window, GridKind::upper, 97), QStringList({"a", "97", "0x61", ",", "44", "0x2C"}));
    QVERIFY(window.doc().changed());
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    QCOMPARE(cell(window, GridKind::upper, 97, 4), QString("44"));
  }

  void shiftUpFollowsTheSortPage() {
    CollationMainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QAction* up = window.action(EditorCommand::shift_up);
    QAction* down = window.action(EditorCommand::shift_down);
    // Goes up to the sort page and back down, so the actions are seen both becoming enabled on
    // page 2 and becoming disabled again on leaving it.
    for (const int page : {0, 1, 2, 1, 0}) {
      window.pages()->setCurrentIndex(page);
      QCOMPARE(up->isEnabled(), page == 2);
      QCOMPARE(down->isEnabled(), page == 2);
    }
    window.pages()->setCurrentIndex(2);
    QTableView* order = window.grid(GridKind::order);
    order->selectRow(97);
    up->trigger();
    // The selection moves with the symbol: "a" goes from row 97 to 96 and "`" takes its place.
    // That lets the next trigger act on the same symbol without selecting it again.
    QCOMPARE(order->currentIndex().row(), 96);
    QCOMPARE(order->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(order->selectionModel()->selectedRows().first().row(), 96);
    QCOMPARE(cell(window, GridKind::order, 96, 0), QString("a"));
    QCOMPARE(cell(window, GridKind::order, 97, 0), QString("`"));
    down->trigger();
    QCOMPARE(order->currentIndex().row(), 97);
    QCOMPARE(cell(window, GridKind::order, 97, 0), QString("a"));
    // The order is back where it began, yet the document still counts as changed: the flag records
    // that edits were made, not a difference from the start.
    QVERIFY(window.doc().changed());
  }

  void closingWithChangesAsksToSave() {
    CollationMainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    int questions = 0;
    SaveAnswer answer = SaveAnswer::cancel;
    CollationDialogs dialogs;
    // Captures by reference, so the test can count the questions and change the answer between two
    // closes.
    dialogs.ask_to_save = [&] {
      ++questions;
      return answer;
    };
    window.set_dialogs(dialogs);
    QVERIFY(window.close());  // no changes: no question
    QCOMPARE(questions, 0);
    window.show();
    // Changes the document directly, without the grid, which is enough to make the next close ask.
    window.doc().exchange_positions(1, 2);
    // The answer is still cancel, so the close is refused and the window stays open with its
    // changes.
    QVERIFY(!window.close());
    QCOMPARE(questions, 1);
    QVERIFY(window.isVisible());
    answer = SaveAnswer::no;
    // The exit action goes through the same question as closing the window; the answer no lets it
    // close.
    window.action(EditorCommand::exit)->trigger();
    QCOMPARE(questions, 2);
    QVERIFY(!window.isVisible());
  }

  void aboutBox() {
    CollationAboutDialog about(nullptr);
    QCOMPARE(about.windowTitle(), QString("About Kovra Collation Editor"));
    bool version = false;
    for (const QLabel* label : about.findChildren<QLabel*>()) version |= label->text() == "Version 1.32";
    QVERIFY(version);
    auto* buttons = about.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    // button() returns null when the box has no such button, so the pointer is tested before it is
    // used.
    QVERIFY(ok && ok->isDefault());
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QTest::keyClick(&about, Qt::Key_Escape);
    QVERIFY(!about.isVisible());
  }
};

}  // namespace kovra

// Supplies main(), which creates the application object and runs the slots. The class with
// Q_OBJECT is declared in a .cpp file, so its moc output has to be included here as well.
QTEST_MAIN(kovra::KovraneWindowTest)
#include "kovrane_window_qtest.moc"
