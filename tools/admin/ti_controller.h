// The tray controller's logic, free of any toolkit: the service's state, the menu model,
// the commands and their questions and messages, the polls. The window layer (kovrati)
// shows what it says and asks; tests drive it with a fake service control and clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/admin/ti_settings.h"

namespace kovra {

// The service as the controller sees it (in place of the service control manager).
class TiServiceControl {
 public:
  virtual ~TiServiceControl() = default;
  // Running or stopping counts as running. A failure to look (a run folder that cannot
  // be used) is not running, with its text in `error`.
  virtual bool running(std::string& error) = 0;
  // Starts the service and waits for it to run; false with the reason in `error`.
  virtual bool start(std::string& error) = 0;
  // Asks the service to stop without waiting; false (refused) with the reason in `error`.
  virtual bool request_stop(std::string& error) = 0;
  // Starts a run item's command detached; failures are not reported.
  virtual void run(const std::string& command) = 0;
};

class TiClock {
 public:
  virtual ~TiClock() = default;
  virtual int64_t now_ms() = 0;
  virtual void sleep_ms(int64_t ms) = 0;
};

enum TiMenuId {
  ti_menu_start = 201,
  ti_menu_stop = 202,
  ti_menu_about = 203,
  ti_menu_exit = 204,
  ti_menu_restart = 205,
};

struct TiMenuItem {
  int id = 0;  // 0: a separator
  std::string text;
  bool enabled = true;
};

// The default instance when kovra.ini names none.
inline constexpr char kTiDefaultInstance[] = "KOVRA";
inline constexpr int64_t kTiPollMs = 3000;
inline constexpr int kTiRefusedStopPolls = 20;
inline constexpr int64_t kTiRefusedStopPollMs = 100;
inline constexpr int64_t kTiStoppedBoundMs = 60000;
inline constexpr int64_t kTiStoppedPollMs = 100;

struct TiPrompts {
  // A Yes/No question; true for Yes.
  std::function<bool(const std::string& text)> ask;
};

class TrayController {
 public:
  TrayController(std::string instance, std::vector<TiRunItem> run_items, TiServiceControl& control, TiClock& clock,
                 TiPrompts prompts);

  const std::string& instance() const { return instance_; }
  std::string caption() const { return caption_of(instance_); }  // of the window and every message
  static std::string caption_of(const std::string& instance);
  std::string tip() const;       // the icon's tip
  // The message that ends the program at its start when the service program is missing.
  static std::string not_found_message(const std::string& instance, const std::string& service_program);

  // Polls the service (at start, on every timer tick, after every command).
  void update();
  bool running() const { return running_.load(); }
  // The menu as it is to be shown: items 201 grey while running, 202 and 205 while not.
  std::vector<TiMenuItem> menu() const;
  // False while a command runs: the menu does not open then.
  bool menu_may_open() const { return !busy_.load(); }

  // A menu command in three steps, so that the window layer can run the middle one on a
  // worker thread: `begin` asks its question (on the window's thread) and marks the
  // command as running; false: nothing to do (answered No, or an unknown id; for 204 the
  // caller ends the program when `exit_chosen` is set). `execute` does the work and gives
  // the text to show (empty: none); `finish` ends the command and polls again.
  bool begin(int id, bool& exit_chosen);
  std::string execute(int id);
  void finish();

  // The "stop" word from a second copy: a stop without a question whose failure is not
  // shown, in the same steps; `begin_quiet_stop` is false while a command runs.
  bool begin_quiet_stop();
  void execute_quiet_stop();

  // The texts of the last failed operation (the message text).
  std::string message_text() const;

 private:
  bool stop_service();
  bool start_service();
  bool wait_until_stopped();
  bool poll_running();
  void set_message(const std::string& text);

  std::string instance_;
  std::vector<TiRunItem> run_items_;
  TiServiceControl& control_;
  TiClock& clock_;
  TiPrompts prompts_;
  std::atomic<bool> running_{false};
  std::atomic<bool> busy_{false};
  mutable std::mutex message_mutex_;
  std::string message_;
};

}  // namespace kovra
