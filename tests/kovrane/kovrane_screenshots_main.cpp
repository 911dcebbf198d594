// Shows the collation editor's window on the display of $DISPLAY and saves a picture of
// the screen under each of its pages into the folder given: kovrane-page-<n>.png.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QTest>

#include <cstdio>

#include "tools/collation_editor/ce_main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kovrane_screenshots <folder>\n");
    return 2;
  }
  kovra::CollationMainWindow window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) {
    std::fprintf(stderr, "the window was not shown\n");
    return 1;
  }
  for (int page = 0; page < window.pages()->count(); ++page) {
    window.pages()->setCurrentIndex(page);
    window.repaint();
    QCoreApplication::processEvents();
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    const QString file = QString("%1/kovrane-page-%2.png").arg(argv[1]).arg(page + 1);
    if (shot.isNull() || shot.size() != window.size() || !shot.save(file, "PNG")) {
      std::fprintf(stderr, "no picture of page %d\n", page + 1);
      return 1;
    }
  }
  return 0;
}
