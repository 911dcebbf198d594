// kovrane: the collation editor.
#include <QApplication>

#include "tools/collation_editor/ce_main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(kovra::kCollationEditorCaption);
  kovra::CollationMainWindow window;
  window.show();
  // The last window closed (Exit, or the title bar's button once the ask-to-save flow
  // let it) ends the program with code 0.
  return QApplication::exec();
}
