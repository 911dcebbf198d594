// kovrane: the collation editor.
#include <QApplication>

#include <cstdio>

#include "platform/environment.h"
#include "tools/collation_editor/ce_main_window.h"

int main(int argc, char** argv) {
  // Qt would abort with a core dump and a hint to reinstall.
  if (!kovra::platform_display_named()) {
    std::fputs("kovrane needs a display for its window, and none is set (DISPLAY, WAYLAND_DISPLAY or "
               "QT_QPA_PLATFORM).\n",
               stderr);
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(kovra::kCollationEditorCaption);
  kovra::CollationMainWindow window;
  window.show();
  // The last window closed (Exit, or the title bar's button once the ask-to-save flow
  // let it) ends the program with code 0.
  return QApplication::exec();
}
