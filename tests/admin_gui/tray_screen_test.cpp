// kovrati on a real X server (Xvfb) with a real tray host (trayer) and a real test
// instance: the icon docks green while the service runs, turns grey after the service
// stops, and "kovrati /quit" ends the program with code 0. The screen is read back in
// this process with QScreen::grabWindow.
#include <gtest/gtest.h>

#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/unix_socket.h"
#include "tests/service/svc_fixture.h"

namespace kovra::test {
namespace {

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

struct IconPixels {
  int green = 0;
  int grey = 0;
};

// The colours of the icons (kovrati_running.png, kovrati_stopped.png), with room for
// the blending at their edges.
IconPixels screen_icon_pixels(const QImage& image, const ScreenArea& area) {
  IconPixels pixels;
  for (int y = area.y; y < area.y + area.height && y < image.height(); ++y)
    for (int x = area.x; x < area.x + area.width && x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.green() > 150 && c.red() < 60 && c.blue() < 60) ++pixels.green;
      if (std::abs(c.red() - 128) < 12 && std::abs(c.green() - 128) < 12 && std::abs(c.blue() - 128) < 12) ++pixels.grey;
    }
  return pixels;
}

// An X display of our own: the first number whose socket and lock are free.
struct ScreenServer {
  ScreenServer() {
    for (number = 90; number < 200; ++number)
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) &&
          !std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        break;
    display = ":" + std::to_string(number);
    pid = start_program("/usr/bin/Xvfb", {display, "-screen", "0", "640x200x24", "-nolisten", "tcp"});
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    ready = pid > 0 && eventually([&] {
              const int fd = platform_stream_connect(socket);
              if (fd >= 0) platform_socket_close(fd);
              return fd >= 0;
            });
  }
  ~ScreenServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      platform_wait_child(pid, kHangMs);
    }
  }
  int number = 0;
  std::string display;
  pid_t pid = -1;
  bool ready = false;
};

// trayer's window ("panel") as xwininfo lists it: its size and its place on the screen.
bool screen_tray_area(const std::string& display, ScreenArea& area) {
  const ProbeResult r = run_program("/usr/bin/xwininfo", {"-display", display, "-root", "-tree"});
  std::istringstream lines(r.out);
  const std::regex geometry(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("\"panel\"") == std::string::npos || !std::regex_search(line, m, geometry)) continue;
    area = {std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
    if (area.width > 1 && area.height > 1) return true;
  }
  return false;
}

struct TrayScreenTest : SvcTest {
  void TearDown() override {
    if (tray > 0) {
      kill(tray, SIGKILL);
      platform_wait_child(tray, kHangMs);
    }
    if (trayer > 0) {
      kill(trayer, SIGTERM);
      platform_wait_child(trayer, kHangMs);
    }
    SvcTest::TearDown();
  }
  pid_t tray = -1;
  pid_t trayer = -1;
};

TEST_F(TrayScreenTest, TheIconDocksGreenTurnsGreyAfterTheStopAndQuitEndsTheProgram) {
  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xwininfo"})
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
  const ScreenServer server;
  ASSERT_TRUE(server.ready) << "Xvfb " << server.display << " did not come up";
  setenv("DISPLAY", server.display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  trayer = start_program("/usr/bin/trayer", {"--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                                             "120", "--heighttype", "pixel", "--height", "40", "--SetDockType",
                                             "false", "--transparent", "false", "--tint", "0x000000"});
  ASSERT_GT(trayer, 0);
  ScreenArea area;
  ASSERT_TRUE(eventually([&] { return screen_tray_area(server.display, area); })) << "trayer's window";

  int argc = 1;
  char name[] = "tray_screen_test";
  char* argv[] = {name, nullptr};
  const QGuiApplication application(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const auto grab = [&] { return screen_icon_pixels(screen->grabWindow(0).toImage(), area); };
  // trayer's own pixels, before any icon docks.
  const IconPixels empty = grab();
  EXPECT_EQ(empty.green, 0);

  start();
  tray = start_program(KOVRA_TRAY_PATH, {});
  ASSERT_GT(tray, 0);

  IconPixels seen;
  EXPECT_TRUE(eventually([&] {
    seen = grab();
    return seen.green > 20;
  })) << "green " << seen.green << ", grey " << seen.grey << " in trayer's window";

  // Not SvcTest::stop(): Xvfb, trayer and kovrati are processes of this installation too.
  const SvcRun stopped = svc_command({"/stop"});
  ASSERT_TRUE(stopped.exit.success()) << stopped.out;
  // Two polls are 6 s; the wait is bounded generously, the state is what counts.
  EXPECT_TRUE(eventually([&] {
    seen = grab();
    return seen.green == 0 && seen.grey > empty.grey + 20;
  })) << "green " << seen.green << ", grey " << seen.grey << " after the stop, " << empty.grey << " before the icon";

  const ProbeResult quit = run_program(KOVRA_TRAY_PATH, {"/quit"});
  EXPECT_TRUE(quit.exit.success()) << quit.err;
  const ChildExit exit = platform_wait_child(tray, kHangMs);
  EXPECT_TRUE(exit.success()) << "exit " << exit.code << (exit.signaled ? " (signal)" : "");
  if (exit.exited) tray = -1;
}

}  // namespace
}  // namespace kovra::test
