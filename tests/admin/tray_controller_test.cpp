// The tray controller's logic with a fake service control, clock and prompts: kovrati.ini,
// the command line, the start decision, the menu, the commands and their polls; and the
// words "stop" and "quit" that the real kovrati program sends to a running copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/unix_socket.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/waits.h"
#include "tools/admin/ti_controller.h"
#include "tools/admin/ti_messages.h"
#include "tools/admin/ti_program.h"
#include "tools/admin/ti_service.h"
#include "tools/admin/ti_settings.h"

namespace kovra::test {
namespace {

// A service whose answers the test scripts; it records what was asked of it.
struct TrayFakeService : TiServiceControl {
  bool runs = false;
  bool accept_stop = true;
  int polls_until_stopped = 0;  // after an accepted stop; negative: never stops
  std::string refusal = "The service has not been started.";
  std::string start_error;
  std::vector<std::string> calls;
  std::atomic<int> stops{0};
  std::function<void()> on_start;
  // The last test calls the fake from a listener thread. Each method that touches `calls` takes
  // this lock, and `mutable` lets the const `count` take it too.
  mutable std::mutex mutex;

  bool running(std::string&) override {
    const std::lock_guard<std::mutex> hold(mutex);
    calls.push_back("poll");
    // The counter is compared before it drops. With 3, the polls that see 3, 2 and 1 still report
    // running, and the fourth sees 0 and clears `runs`. Testing `stopping` first keeps polls made
    // before an accepted stop from using up the count.
    if (runs && stopping && polls_until_stopped >= 0 && polls_until_stopped-- == 0) runs = false;
    return runs;
  }
  bool start(std::string& error) override {
    // Called before the lock is taken, because the mutex is not recursive and a callback that
    // polled or counted calls would otherwise block forever.
    if (on_start) on_start();
    const std::lock_guard<std::mutex> hold(mutex);
    calls.push_back("start");
    // An empty `start_error` is what makes the start succeed. Either way a pending stop is
    // forgotten, so later polls leave the countdown alone.
    error = start_error;
    runs = start_error.empty();
    stopping = false;
    return runs;
  }
  bool request_stop(std::string& error) override {
    const std::lock_guard<std::mutex> hold(mutex);
    calls.push_back("stop");
    // Counts requests, not successes: a refused stop raises it as well. It is atomic so that a
    // test thread can watch it without the lock.
    ++stops;
    if (!runs || !accept_stop) {
      error = refusal;
      return false;
    }
    stopping = true;
    return true;
  }
  void run(const std::string& command) override {
    const std::lock_guard<std::mutex> hold(mutex);
    calls.push_back("run " + command);
  }
  int count(const std::string& call) const {
    const std::lock_guard<std::mutex> hold(mutex);
    return int(std::count(calls.begin(), calls.end(), call));
  }
  bool stopping = false;
};

struct TrayFakeClock : TiClock {
  // Time moves only through `sleep_ms`, so a wait of a minute passes at once and its length can be
  // checked exactly.
  int64_t now = 0;
  std::vector<int64_t> sleeps;
  int64_t now_ms() override { return now; }
  void sleep_ms(int64_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
};

struct TrayControllerTest : testing::Test {
  TrayFakeService service;
  TrayFakeClock clock;
  std::vector<std::string> questions;
  std::vector<std::string> shown;
  bool answer = true;

  // The controller works on the fixture's own fakes, so a test can change `service` after this
  // call and the next poll sees it. The prompt reads `answer` when the question is asked, not when
  // the controller is made. It captures `this`, so the controller must not outlive the fixture.
  TrayController make(const std::string& instance = "DEMO", std::vector<TiRunItem> items = {}) {
    return TrayController(instance, std::move(items), service, clock, TiPrompts{[this](const std::string& text) {
                            questions.push_back(text);
                            return answer;
                          }});
  }
};

// A menu command in the steps kovrati's window layer takes (it runs `execute` on a worker
// thread), the text to show going to `shown`.
void tray_command(TrayController& tray, int id, std::vector<std::string>& shown) {
  bool exit_chosen = false;
  // A false return means there is no work to do, and then `finish` must not be called either.
  // After a true return `finish` always follows, with or without a text, since the menu stays
  // closed until the command is over.
  if (!tray.begin(id, exit_chosen)) return;
  const std::string text = tray.execute(id);
  if (!text.empty()) shown.push_back(text);
  tray.finish();
}

// Puts ids, names, commands and their order into one string, so that a single comparison covers
// them all.
std::string tray_items_text(const std::vector<TiRunItem>& items) {
  std::string text;
  for (const TiRunItem& item : items) text += std::to_string(item.id) + " " + item.name + "=" + item.command + ";";
  return text;
}

// Ids count up from 220 in file order, while the list comes back last item first. Section names
// match in any case and several [Run] sections add up, but "[ Run ]" with spaces is another
// section, so C=3 is dropped. A line without "=" becomes an item with an empty command. The line
// of 1100 characters ends the reading: A=1 before it is kept, B=2 after it is not.
TEST(TraySettingsTest, RunItemsOfKovratiIni) {
  const std::string long_line(1100, 'x');
  const struct {
    std::string file;
    std::string items;
  } cases[] = {
      {"[run]\nEditor = notepad.exe\n; a comment\nShell=cmd.exe\n", "221 Shell=cmd.exe;220 Editor=notepad.exe;"},
      {"[Run]\n\n\r\n  \r\nA=1\r\n\r\n\n", "220 A=1;"},
      {"[Run]\nA=1\n" + long_line + "\nB=2\n", "220 A=1;"},
      {"X=0\n[Other]\nY=1\n[Run]\nA=1\n[Other]\nZ=2\n[RUN]\n# note\nB=2\n", "221 B=2;220 A=1;"},
      {"[Run]\nlonely\n[ Run ]\nC=3\n[]\nD=4\n", "220 lonely=;"},
      {"[Run]\nquoted = \"my editor\" -n file\nlast=no line end", "221 last=no line end;220 quoted=\"my editor\" -n file;"},
  };
  const std::string path = test_installation().home + "kovrati.ini";
  for (const auto& c : cases) {
    write_home_file("kovrati.ini", c.file);
    EXPECT_EQ(tray_items_text(ti_read_run_items(path)), c.items) << c.file;
  }
  std::filesystem::remove(path);
  // A missing file is no error, just an empty list.
  EXPECT_TRUE(ti_read_run_items(path).empty());
}

TEST(TraySettingsTest, CommandLineAndCommandSplitting) {
  // A word counts in any letter case, but only as the sole argument: "/stop" together with
  // "/nowarn" is a plain run.
  const struct {
    std::vector<std::string> args;
    TiCommandLine mode;
  } lines[] = {
      {{"/STOP"}, TiCommandLine::stop},
      {{"/quit"}, TiCommandLine::quit},
      {{"/NoWarn"}, TiCommandLine::run_without_warning},
      {{"/stop", "/nowarn"}, TiCommandLine::run},
      {{}, TiCommandLine::run},
      {{"/stopx"}, TiCommandLine::run},
  };
  for (const auto& c : lines) EXPECT_EQ(ti_parse_command_line(c.args), c.mode) << testing::PrintToString(c.args);
  // Runs of spaces separate arguments and quotes keep spaces inside one. Quoted and bare pieces
  // that touch are joined, so "a b"c gives `a bc`, and an empty pair of quotes still gives an
  // empty argument.
  const struct {
    std::string command;
    std::vector<std::string> args;
  } commands[] = {
      {"xterm", {"xterm"}},
      {"  gedit   a.txt  ", {"gedit", "a.txt"}},
      {"\"my editor\" -n \"a b\"c \"\"", {"my editor", "-n", "a bc", ""}},
      {"", {}},
  };
  for (const auto& c : commands) EXPECT_EQ(ti_split_command(c.command), c.args) << c.command;
}

TEST_F(TrayControllerTest, RestartOfAStoppedServiceStartsAfterTheFirstPollFindsItStopped) {
  TrayController tray = make();
  tray.update();
  tray_command(tray, ti_menu_restart, shown);
  EXPECT_EQ(questions, std::vector<std::string>{"Are you sure to restart DEMO server?"});
  // The first poll is `update`. The service is already stopped, so the fake refuses the stop, yet
  // the restart goes on because the next poll finds it not running. The refusal text is therefore
  // not shown.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"poll", "stop", "poll", "poll", "start", "poll"}));
  EXPECT_TRUE(tray.running());
  EXPECT_EQ(shown, std::vector<std::string>{});
}

TEST_F(TrayControllerTest, RestartOfARunningServiceStartsOnlyOnceItHasStopped) {
  service.runs = true;
  service.polls_until_stopped = 3;
  TrayController tray = make();
  tray.update();
  tray_command(tray, ti_menu_restart, shown);
  // After the stop, three polls still find the service running and the fourth finds it stopped,
  // which gives three sleeps of 100 ms between them and none before the start. The last poll
  // refreshes the state.
  EXPECT_EQ(service.calls,
            (std::vector<std::string>{"poll", "stop", "poll", "poll", "poll", "poll", "start", "poll"}));
  EXPECT_EQ(clock.sleeps, (std::vector<int64_t>{100, 100, 100}));
  EXPECT_TRUE(tray.running());
  EXPECT_EQ(shown, std::vector<std::string>{});

  // One that never stops: the failure after 60 s, and no start.
  TrayFakeService stuck;
  stuck.runs = true;
  stuck.polls_until_stopped = -1;
  TrayFakeClock stuck_clock;
  std::vector<std::string> stuck_shown;
  TrayController stuck_tray("DEMO", {}, stuck, stuck_clock, TiPrompts{[](const std::string&) { return true; }});
  tray_command(stuck_tray, ti_menu_restart, stuck_shown);
  EXPECT_EQ(stuck_shown, std::vector<std::string>{"Failed to stop DEMO server."});
  EXPECT_EQ(stuck.count("start"), 0);
  // The fake clock stands wherever the last sleep left it, so the wait may overshoot the bound a
  // little, but by less than a second.
  EXPECT_GE(stuck_clock.now, kTiStoppedBoundMs);
  EXPECT_LT(stuck_clock.now, kTiStoppedBoundMs + 1000);
  // The failed stop leaves the shown state true to the service, which still runs.
  EXPECT_TRUE(stuck_tray.running());
}

TEST_F(TrayControllerTest, ARefusedStopPollsTwentyTimesThenShowsTheRefusal) {
  service.runs = true;
  service.accept_stop = false;
  service.refusal = "Operation not permitted";
  TrayController tray = make();
  tray_command(tray, ti_menu_stop, shown);
  EXPECT_EQ(questions, std::vector<std::string>{"Are you sure to stop DEMO server?"});
  EXPECT_EQ(service.count("poll"), 20 + 1) << "20 polls, then the update";
  // The pauses lie between the polls: 20 polls need 19 of them, 1.9 s of fake time.
  EXPECT_EQ(clock.sleeps, std::vector<int64_t>(19, 100));
  EXPECT_EQ(shown, std::vector<std::string>{"Operation not permitted"});
  EXPECT_EQ(tray.message_text(), "Operation not permitted");
  // A No answers nothing; a start that fails shows its text, or the fixed one.
  answer = false;
  tray_command(tray, ti_menu_stop, shown);
  // Still the one request from before the No.
  EXPECT_EQ(service.count("stop"), 1);
  service.runs = false;
  service.start_error = "the service exited with code 1";
  tray_command(tray, ti_menu_start, shown);
  service.start_error = "";
  EXPECT_EQ(shown.back(), "the service exited with code 1");
}

TEST_F(TrayControllerTest, TheMenuGreysByStateAndStaysClosedWhileACommandRuns) {
  TrayController tray = make("DEMO", {{221, "Shell", "xterm"}, {220, "Editor", "gedit"}});
  // Writes each entry as its id with "+" for enabled or "o" for greyed; id 0 is a separator and
  // becomes "-".
  const auto enabled = [&tray] {
    std::string text;
    for (const TiMenuItem& item : tray.menu()) text += item.id == 0 ? "-" : std::to_string(item.id) + (item.enabled ? "+" : "o") + " ";
    return text;
  };
  tray.update();
  // Stopped, only start (201) is offered of the three service commands; running, it is greyed and
  // stop (202) and restart (205) open up. The run items keep the order they were passed in.
  EXPECT_EQ(enabled(), "201+ 202o 205o -221+ 220+ -203+ -204+ ");
  service.runs = true;
  tray.update();
  EXPECT_EQ(enabled(), "201o 202+ 205+ -221+ 220+ -203+ -204+ ");

  // While the question is open and while the work runs, the menu may not open.
  std::vector<bool> open_during;
  // Both callbacks need the controller, but its prompt is built before it exists. They go through
  // this pointer, which must be set before the first command.
  const TrayController* watched = nullptr;
  service.on_start = [&] { open_during.push_back(watched->menu_may_open()); };
  TrayController asking("DEMO", {}, service, clock, TiPrompts{[&](const std::string&) {
                          open_during.push_back(watched->menu_may_open());
                          return true;
                        }});
  std::vector<std::string> ignored;
  watched = &asking;
  service.polls_until_stopped = 0;
  EXPECT_TRUE(asking.menu_may_open());
  tray_command(asking, ti_menu_restart, ignored);
  // One entry from the question, then one from inside the service's start.
  EXPECT_EQ(open_during, (std::vector<bool>{false, false}));
  EXPECT_TRUE(asking.menu_may_open());
  // Run items start their command; other ids do nothing.
  tray_command(tray, 220, shown);
  tray_command(tray, 299, shown);
  EXPECT_EQ(service.count("run gedit"), 1);
}

TEST_F(TrayControllerTest, TextsWithALongInstanceNameAreWhole) {
  // The long name and the refusal of 600 characters would show any cut made by a buffer of fixed
  // size.
  const std::string name(255, 'N');
  service.runs = true;
  service.accept_stop = false;
  service.refusal = std::string(600, 'e');
  TrayController tray = make(name);
  std::vector<std::string> texts;
  for (const TiMenuItem& item : tray.menu()) texts.push_back(item.text);
  EXPECT_EQ(texts[0], "Start Kovra Server for " + name);
  EXPECT_EQ(texts[1], "Stop Kovra Server for " + name + "...");
  EXPECT_EQ(texts[2], "Restart Kovra Server for " + name + "...");
  EXPECT_EQ(texts.back(), "Exit Controller for " + name);
  EXPECT_EQ(tray.caption(), "Kovra Service Control for " + name);
  tray_command(tray, ti_menu_restart, shown);
  EXPECT_EQ(questions, std::vector<std::string>{"Are you sure to restart " + name + " server?"});
  EXPECT_EQ(shown, std::vector<std::string>{std::string(600, 'e')});
}

TEST(TrayStartTest, TheServiceProgramDecidesUnlessNoWarnIsGiven) {
  const std::string home = test_installation().home;
  // A program left in the shared home by another test would turn the refusals below into runs.
  std::filesystem::remove(home + "kvrsvc");
  const std::string instance = ti_instance_name(home);
  EXPECT_EQ(instance, test_installation().instance);
  const TiStartPlan refused = ti_plan_start({}, home, instance);
  EXPECT_EQ(refused.action, TiStartAction::refuse);
  EXPECT_EQ(refused.message, "Service program for " + instance + " not found: " + home + "kvrsvc");
  EXPECT_EQ(ti_plan_start({"/stop", "/nowarn"}, home, instance).action, TiStartAction::refuse)
      << "a normal copy, which finds no service program";
  EXPECT_EQ(ti_plan_start({"/nowarn"}, home, instance).action, TiStartAction::run);
  // The words are sent although kvrsvc is missing, so a running copy can still be reached then.
  const TiStartPlan stop = ti_plan_start({"/Stop"}, home, instance);
  EXPECT_EQ(stop.action, TiStartAction::send_word);
  EXPECT_EQ(stop.word, "stop");
  EXPECT_EQ(ti_plan_start({"/QUIT"}, home, instance).word, "quit");
  // Without kvrsvc the copy shows the stopped state.
  TiPlatformService platform(instance, home);
  TiSystemClock system_clock;
  // Empty prompts are enough here, as only `update` is called and no question comes up.
  TrayController tray(instance, {}, platform, system_clock, TiPrompts{});
  tray.update();
  EXPECT_FALSE(tray.running());
  // A file that is there but cannot be run is no service program either.
  write_home_file("kvrsvc", "#!/bin/sh\n");
  EXPECT_EQ(ti_plan_start({}, home, instance).action, TiStartAction::refuse);
  // The execute permission alone changes the plan from refuse to run; planning does not start the
  // program.
  chmod((home + "kvrsvc").c_str(), 0700);
  EXPECT_EQ(ti_plan_start({}, home, instance).action, TiStartAction::run);
  EXPECT_EQ(ti_plan_start({"/stop", "/nowarn"}, home, instance).action, TiStartAction::run);
  std::filesystem::remove(home + "kvrsvc");
  // No kovra.ini: the instance KOVRA.
  const std::string bare = home + "bare/";
  std::filesystem::create_directories(bare);
  EXPECT_EQ(ti_instance_name(bare), "KOVRA");
}

// A running copy in this process: its listener delivers the words to a controller over the
// fake service; the real kovrati program sends them.
TEST_F(TrayControllerTest, StopAndQuitFromASecondStartReachTheRunningCopy) {
  service.runs = true;
  TrayController copy = make(test_installation().instance);
  std::string run_folder, error;
  ASSERT_TRUE(platform_run_folder(test_installation().instance, run_folder, error)) << error;
  // A socket whose copy is gone: the sender removes it.
  const std::string gone = run_folder + "/kovrati.999999999";
  // Closing a bound Unix socket leaves its file in the folder, just as a copy that died would.
  platform_socket_close(platform_dgram_bind(gone));
  TiListener listener;
  // Bound before the thread starts, so the socket exists by the time the sender looks for it.
  ASSERT_TRUE(listener.bind(run_folder));
  std::atomic<int> exit_code{-1};
  std::thread serving([&] {
    listener.serve([&](const std::string& word) {
      // As kovrati: the quiet stop's steps, unless a command runs.
      if (word == kTiStopWord && copy.begin_quiet_stop()) {
        copy.execute_quiet_stop();
        copy.finish();
      }
      if (word == kTiQuitWord) exit_code = 0;
    });
  });
  // From here to the join only EXPECT checks are used: an ASSERT would return with the thread
  // unjoined, and destroying it then ends the whole test program.
  const ProbeResult stop = run_program(KOVRA_TRAY_PATH, {"/STOP"});
  EXPECT_TRUE(stop.exit.success()) << stop.err;
  // The sender may be done before the listener thread has handled the word, hence the wait.
  EXPECT_TRUE(eventually([&] { return service.stops.load() == 1; }));
  EXPECT_EQ(questions, std::vector<std::string>{}) << "no question asked";
  EXPECT_FALSE(std::filesystem::exists(gone));
  const ProbeResult quit = run_program(KOVRA_TRAY_PATH, {"/quit"});
  EXPECT_TRUE(quit.exit.success()) << quit.err;
  // Returns only because `serve` ends after the quit word; the handler itself just records the
  // code.
  serving.join();
  EXPECT_EQ(exit_code.load(), 0);
  // Quitting leaves the service alone: the count is still that of "/STOP".
  EXPECT_EQ(service.stops.load(), 1);
}

}  // namespace
}  // namespace kovra::test
