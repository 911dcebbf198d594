// kovrati [/stop | /quit | /nowarn]: the tray icon of an instance's service. The logic
// is TrayController's; this file is the Qt window layer: the icon, the menu, the message
// boxes, the poll timer, the worker thread of start and stop, the listener of the words
// that a second start sends.
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/folders.h"
#include "tools/admin/ti_controller.h"
#include "tools/admin/ti_messages.h"
#include "tools/admin/ti_program.h"
#include "tools/admin/ti_service.h"

namespace {

using namespace kovra;

QString ti_text(const std::string& text) { return QString::fromStdString(text); }

class TiTray {
 public:
  TiTray(const std::string& instance, const std::string& folder)
      : service_(instance, folder),
        controller_(instance, ti_read_run_items(folder + "kovrati.ini"), service_, clock_,
                    TiPrompts{[this](const std::string& text) { return ask(text); }}),
        running_icon_(":/kovrati/running.png"),
        stopped_icon_(":/kovrati/stopped.png") {
    controller_.update();
    refresh();
    icon_.setToolTip(ti_text(controller_.tip()));
    QObject::connect(&icon_, &QSystemTrayIcon::activated, &menu_, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Context || reason == QSystemTrayIcon::Trigger) open_menu();
    });
    icon_.show();
    QObject::connect(&timer_, &QTimer::timeout, &menu_, [this] {
      if (!controller_.menu_may_open()) return;
      controller_.update();
      refresh();
    });
    timer_.start(int(kTiPollMs));
    std::string run_folder, error;
    if (platform_run_folder(instance, run_folder, error) && listener_.bind(run_folder))
      listen_thread_ = std::thread([this] { listener_.serve([this](const std::string& word) { deliver(word); }); });
    else
      std::fprintf(stderr, "kovrati: cannot listen for /stop and /quit in the run folder: %s\n", error.c_str());
  }

  ~TiTray() {
    listener_.shut_down();
    if (listen_thread_.joinable()) listen_thread_.join();
    if (worker_.joinable()) worker_.join();
  }

 private:
  bool ask(const std::string& text) {
    return QMessageBox::question(nullptr, ti_text(controller_.caption()), ti_text(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }

  void show(const std::string& text, QMessageBox::Icon kind) {
    std::fprintf(stderr, "%s\n", text.c_str());
    QMessageBox box(kind, ti_text(controller_.caption()), ti_text(text), QMessageBox::Ok);
    box.exec();
  }

  void refresh() { icon_.setIcon(controller_.running() ? running_icon_ : stopped_icon_); }

  void open_menu() {
    if (!controller_.menu_may_open()) return;
    menu_.clear();
    for (const TiMenuItem& item : controller_.menu()) {
      if (item.id == 0) {
        menu_.addSeparator();
        continue;
      }
      QAction* action = menu_.addAction(ti_text(item.text));
      action->setEnabled(item.enabled);
      const int id = item.id;
      QObject::connect(action, &QAction::triggered, &menu_, [this, id] { command(id); }, Qt::QueuedConnection);
    }
    menu_.popup(QCursor::pos());
  }

  // The question here, the work on the worker thread, the end back here.
  void command(int id) {
    bool exit_chosen = false;
    if (!controller_.begin(id, exit_chosen)) {
      if (exit_chosen) QApplication::exit(0);
      return;
    }
    run_on_worker([this, id] { return controller_.execute(id); }, id == ti_menu_about);
  }

  void run_on_worker(std::function<std::string()> work, bool information) {
    timer_.stop();
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, work = std::move(work), information] {
      const std::string text = work();
      QMetaObject::invokeMethod(
          &menu_,
          [this, text, information] {
            if (!text.empty()) show(text, information ? QMessageBox::Information : QMessageBox::Critical);
            controller_.finish();
            refresh();
            timer_.start(int(kTiPollMs));
          },
          Qt::QueuedConnection);
    });
  }

  // On the listener's thread: handed to the window's thread.
  void deliver(const std::string& word) {
    QMetaObject::invokeMethod(
        &menu_,
        [this, word] {
          if (word == kTiQuitWord) {
            QApplication::exit(0);
          } else if (word == kTiStopWord && controller_.begin_quiet_stop()) {
            run_on_worker(
                [this] {
                  controller_.execute_quiet_stop();
                  return std::string();
                },
                false);
          }
        },
        Qt::QueuedConnection);
  }

  TiPlatformService service_;
  TiSystemClock clock_;
  TrayController controller_;
  QIcon running_icon_;
  QIcon stopped_icon_;
  QSystemTrayIcon icon_;
  QMenu menu_;
  QTimer timer_;
  TiListener listener_;
  std::thread listen_thread_;
  std::thread worker_;
};

// A tray host may start a little after the program (with the desktop session); the
// program waits this long for one before it ends.
constexpr int kTrayWaitMs = 60000;
constexpr int kTrayLookMs = 500;

// Only a display server's platform can get a tray host later; offscreen never has one.
bool tray_may_come() {
  const QString platform = QGuiApplication::platformName();
  return platform == "xcb" || platform.startsWith("wayland");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = platform_install_folder();
  const std::string instance = ti_instance_name(folder);
  const TiStartPlan plan = ti_plan_start(std::vector<std::string>(argv + 1, argv + argc), folder, instance);
  if (plan.action == TiStartAction::send_word) return ti_send_to_copies(instance, plan.word);
  // Qt would abort with a core dump and a hint to reinstall.
  if (!platform_display_named()) {
    std::fputs("kovrati needs a display for its tray icon, and none is set (DISPLAY, WAYLAND_DISPLAY or "
               "QT_QPA_PLATFORM); \"kovrati /stop\" and \"kovrati /quit\" need none.\n",
               stderr);
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (plan.action == TiStartAction::refuse) {
    std::fprintf(stderr, "%s\n", plan.message.c_str());
    QMessageBox::critical(nullptr, ti_text(TrayController::caption_of(instance)), ti_text(plan.message));
    return 0;
  }
  // Without a tray host the icon would be shown nowhere, and the program would run unseen.
  const char* const no_tray = "kovrati: the display has no system tray to show the icon in";
  const bool tray_now = QSystemTrayIcon::isSystemTrayAvailable();
  if (!tray_now && !tray_may_come()) {
    std::fprintf(stderr, "%s (Qt platform %s); the program ends.\n", no_tray,
                 QGuiApplication::platformName().toStdString().c_str());
    return 1;
  }
  if (!tray_now) std::fprintf(stderr, "%s yet; it waits %d s for one.\n", no_tray, kTrayWaitMs / 1000);
  TiTray tray(instance, folder);
  QTimer tray_wait;
  QElapsedTimer waited;
  waited.start();
  QObject::connect(&tray_wait, &QTimer::timeout, [&] {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      tray_wait.stop();
    } else if (waited.elapsed() >= kTrayWaitMs) {
      std::fprintf(stderr, "%s: none came in %d s; the program ends.\n", no_tray, kTrayWaitMs / 1000);
      QApplication::exit(1);
    }
  });
  if (!tray_now) tray_wait.start(kTrayLookMs);
  return QApplication::exec();
}
