// The editor's window: a tool bar and a menu sharing one action per command, three
// pages of grids ("To Upper Case", "To Lower Case", "Sort Order") and a status bar that
// shows the long hint of what the mouse is on. The work is the document's
// (CollationDoc); the window shows it and hands it the dialogs.
#pragma once

#include <QMainWindow>

#include <array>

#include "tools/collation_editor/ce_collation_doc.h"
#include "tools/collation_editor/ce_grid_model.h"

class QAction;
class QTabWidget;
class QTableView;

namespace kovra {

enum class EditorCommand { new_file, open, save, save_as, exit, change_font, shift_up, shift_down, about };

class CollationMainWindow : public QMainWindow {
 public:
  CollationMainWindow();

  CollationDoc& doc() { return doc_; }
  QTabWidget* pages() const { return pages_; }
  QTableView* grid(GridKind kind) const { return grids_[size_t(kind)]; }
  QAction* action(EditorCommand command) const { return actions_[size_t(command)]; }
  // The message boxes and file dialogs the commands show; tests put their own in.
  void set_dialogs(const CollationDialogs& dialogs) { dialogs_ = dialogs; }

 protected:
  // Exit and the title bar's close button: the ask-to-save flow decides.
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* add_action(EditorCommand command, const QString& text, const QString& hint);
  void build_actions();
  void build_menus_and_tool_bar();
  void build_pages();
  CollationDialogs qt_dialogs();
  void refresh_grids();
  void show_page(int page);
  void shift(bool up);
  void change_font();

  CollationDoc doc_;
  CollationDialogs dialogs_;
  QTabWidget* pages_ = nullptr;
  std::array<CollationGridModel*, 3> models_{};
  std::array<QTableView*, 3> grids_{};
  std::array<QAction*, 9> actions_{};
};

}  // namespace kovra
