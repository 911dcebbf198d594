// kovrati on a real X server (Xvfb) with a real tray host (trayer) and a real test
// instance: the icon docks green while the service runs (into a tray host that starts
// after the program, as one that starts again does), turns grey after the service
// stops, and "kovrati /quit" ends the program with code 0. The screen is read back in
// this process with QScreen::grabWindow.
#include <gtest/gtest.h>

#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "platform/file_io.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "tests/service/svc_fixture.h"

namespace kovra::test {
namespace {

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

struct IconPixels {
  int green = 0;
  int grey = 0;
  ScreenArea green_box;  // the smallest area that holds every green pixel
};

// The colours of the icons (kovrati_running.png, kovrati_stopped.png), with room for
// the blending at their edges.
IconPixels screen_icon_pixels(const QImage& image, const ScreenArea& area) {
  IconPixels pixels;
  for (int y = area.y; y < area.y + area.height && y < image.height(); ++y)
    for (int x = area.x; x < area.x + area.width && x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.green() > 150 && c.red() < 60 && c.blue() < 60) {
        ScreenArea& box = pixels.green_box;
        if (pixels.green++ == 0) box = {x, y, 1, 1};
        const int right = std::max(box.x + box.width, x + 1);
        const int bottom = std::max(box.y + box.height, y + 1);
        box.x = std::min(box.x, x);
        box.y = std::min(box.y, y);
        box.width = right - box.x;
        box.height = bottom - box.y;
      }
      if (std::abs(c.red() - 128) < 12 && std::abs(c.green() - 128) < 12 && std::abs(c.blue() - 128) < 12) ++pixels.grey;
    }
  return pixels;
}

// An X display of our own: Xvfb picks a free number itself and writes it on its
// standard output (-displayfd) once it accepts connections.
struct ScreenServer {
  ScreenServer() {
    PipeEnds pipe;
    if (!platform_pipe_open(pipe, PipeSide::read)) return;
    SpawnRequest request;
    request.program = "/usr/bin/Xvfb";
    request.args = {"-displayfd", "1", "-screen", "0", "640x200x24", "-nolisten", "tcp"};
    request.stdout_fd = pipe.write_fd;
    std::string error;
    pid = platform_spawn(request, error);
    platform_fd_close(pipe.write_fd);
    std::string number;
    ready = pid > 0 && eventually([&] {
              char buffer[16];
              size_t got = 0;
              if (platform_pipe_read(pipe.read_fd, buffer, sizeof buffer, got) == PipeIo::done)
                number.append(buffer, got);
              return number.find('\n') != std::string::npos;
            });
    platform_fd_close(pipe.read_fd);
    if (ready) display = ":" + number.substr(0, number.find('\n'));
  }
  ~ScreenServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      platform_wait_child(pid, kHangMs);
    }
  }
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
  int argc = 1;
  char name[] = "tray_screen_test";
  char* argv[] = {name, nullptr};
  const QGuiApplication application(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const auto grab = [&](const ScreenArea& area) {
    return screen_icon_pixels(screen->grabWindow(0).toImage(), area);
  };

  // kovrati first, up once it listens in the run folder; the tray host comes after it,
  // as a tray host that starts (or starts again) while the program runs.
  start();
  tray = start_program(KOVRA_TRAY_PATH, {});
  ASSERT_GT(tray, 0);
  const std::string socket = test_installation().run_dir + "/kovrati." + std::to_string(tray);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); })) << socket;

  // trayer's messages go to a file of the installation, shown when its window is missing.
  const std::string trayer_log = svc_home() + "trayer.log";
  int error = 0;
  const ScopedFile log(platform_file_replace(trayer_log, error));
  SpawnRequest request;
  request.program = "/usr/bin/trayer";
  request.args = {"--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120", "--heighttype",
                  "pixel", "--height", "40", "--SetDockType", "false", "--transparent", "false"};
  request.stdout_fd = request.stderr_fd = log.fd();
  std::string spawn_error;
  trayer = platform_spawn(request, spawn_error);
  ASSERT_GT(trayer, 0) << spawn_error;
  ScreenArea area;
  ASSERT_TRUE(eventually([&] { return screen_tray_area(server.display, area); }))
      << "trayer's window on " << server.display << "; trayer " << (platform_reap_child(trayer).exited ? "ended" : "runs")
      << ", its messages:\n"
      << read_file(trayer_log) << "windows:\n"
      << run_program("/usr/bin/xwininfo", {"-display", server.display, "-root", "-tree"}).out;

  // trayer may move its panel to its edge after it first shows it (seen at +260+80, then
  // at +0+0): the panel's place is read again at every look.
  IconPixels seen;
  EXPECT_TRUE(eventually([&] {
    if (!screen_tray_area(server.display, area)) return false;
    seen = grab(area);
    return seen.green > 20;
  })) << "green " << seen.green << ", grey " << seen.grey << " in trayer's window " << area.width << "x" << area.height
       << "+" << area.x << "+" << area.y << "; windows:\n"
       << run_program("/usr/bin/xwininfo", {"-display", server.display, "-root", "-tree"}).out;
  // Where the green icon is: the same place is to turn grey.
  const ScreenArea icon = seen.green_box;

  // Not SvcTest::stop(): Xvfb, trayer and kovrati are processes of this installation too.
  const SvcRun stopped = svc_command({"/stop"});
  ASSERT_TRUE(stopped.exit.success()) << stopped.out;
  // Two polls are 6 s; the wait is bounded generously, the state is what counts.
  EXPECT_TRUE(eventually([&] {
    seen = grab(area);
    return seen.green == 0 && grab(icon).grey > 20;
  })) << "green " << seen.green << ", grey " << seen.grey << " after the stop";

  const ProbeResult quit = run_program(KOVRA_TRAY_PATH, {"/quit"});
  EXPECT_TRUE(quit.exit.success()) << quit.err;
  const ChildExit exit = platform_wait_child(tray, kHangMs);
  EXPECT_TRUE(exit.success()) << "exit " << exit.code << (exit.signaled ? " (signal)" : "");
  if (exit.exited) tray = -1;
}

}  // namespace
}  // namespace kovra::test
