/*
 * Turns tray menu commands into service operations and keeps the two atomic flags the menu depends
 * on. A command passes through begin, which sets the busy flag and may ask a question, then
 * execute, which calls the service control and returns a text to show, then finish, which polls
 * again and frees the flag. A quiet stop follows the same path without a question or a returned
 * text. Failure texts share one mutex-guarded message, so a worker thread can write it while
 * another reads.
 */
#include "tools/admin/ti_controller.h"

#include <utility>

namespace kovra {

namespace {
constexpr char kVersion[] = "1.32";
}  // namespace

TrayController::TrayController(std::string instance, std::vector<TiRunItem> run_items, TiServiceControl& control,
                               TiClock& clock, TiPrompts prompts)
    : instance_(std::move(instance)),
      run_items_(std::move(run_items)),
      control_(control),
      clock_(clock),
      prompts_(std::move(prompts)) {}

std::string TrayController::caption_of(const std::string& instance) { return "Kovra Service Control for " + instance; }

std::string TrayController::tip() const { return "Kovra: " + instance_; }

std::string TrayController::not_found_message(const std::string& instance, const std::string& service_program) {
  return "Service program for " + instance + " not found: " + service_program;
}

// The menu reads this stored value, so it may lag behind the service until the next update.
void TrayController::update() { running_.store(poll_running()); }

std::vector<TiMenuItem> TrayController::menu() const {
  // One load serves all three items, so start and stop are not both enabled when an update lands
  // in between.
  const bool runs = running_.load();
  std::vector<TiMenuItem> items = {
      {ti_menu_start, "Start Kovra Server for " + instance_, !runs},
      {ti_menu_stop, "Stop Kovra Server for " + instance_ + "...", runs},
      {ti_menu_restart, "Restart Kovra Server for " + instance_ + "...", runs},
  };
  if (!run_items_.empty()) {
    // An empty item has id 0 and so is a separator; without run items it is left out, so that two
    // separators never meet.
    items.push_back({});
    for (const TiRunItem& run : run_items_) items.push_back({run.id, run.name, true});
  }
  items.push_back({});
  items.push_back({ti_menu_about, "About Kovra Server...", true});
  items.push_back({});
  items.push_back({ti_menu_exit, "Exit Controller for " + instance_, true});
  return items;
}

bool TrayController::begin(int id, bool& exit_chosen) {
  exit_chosen = false;
  // The menu stays closed from here: while a question is open and while the work runs.
  busy_.store(true);
  bool go = true;
  switch (id) {
    case ti_menu_stop:
      go = prompts_.ask("Are you sure to stop " + instance_ + " server?");
      break;
    case ti_menu_restart:
      go = prompts_.ask("Are you sure to restart " + instance_ + " server?");
      break;
    case ti_menu_exit:
      exit_chosen = prompts_.ask(
          "Are you sure to stop Kovra Service Controller?\n\nNote: This action does not stop or start Kovra Server.");
      // Exit has no work to execute, so the busy flag is freed below whatever the answer; the
      // choice travels only in exit_chosen.
      go = false;
      break;
    case ti_menu_start:
    case ti_menu_about:
      break;
    default:
      // Run items are numbered from 220. An id such as 206 is turned away here, while an id above
      // 220 that no item has passes and execute() then runs nothing.
      go = id >= kTiFirstRunId;
  }
  // After a true result the flag stays set, so the caller must go on to finish(), or the menu
  // would not open again.
  if (!go) busy_.store(false);
  return go;
}

std::string TrayController::execute(int id) {
  switch (id) {
    case ti_menu_start:
      return start_service() ? "" : message_text();
    case ti_menu_stop:
      return stop_service() ? "" : message_text();
    case ti_menu_restart:
      if (!stop_service()) return message_text();
      // An accepted stop is only a request, so the wait has to come between stop and start;
      // running out of time gives its own text, not the kept message.
      if (!wait_until_stopped()) return "Failed to stop " + instance_ + " server.";
      return start_service() ? "" : message_text();
    case ti_menu_about:
      return "Kovra Service Controller " + std::string(kVersion) + "\n\nKovra Server for " + instance_;
    default:
      for (const TiRunItem& run : run_items_)
        if (run.id == id) control_.run(run.command);
      return "";
  }
}

void TrayController::finish() {
  // Poll before freeing the flag, so that a menu opened right afterwards already shows the state
  // the command left.
  update();
  busy_.store(false);
}

bool TrayController::begin_quiet_stop() {
  bool idle = false;
  // Tests and sets in one step: when a command already holds the flag, nothing changes and the
  // result is false. After true the caller must end with finish().
  return busy_.compare_exchange_strong(idle, true);
}

void TrayController::execute_quiet_stop() { stop_service(); }

std::string TrayController::message_text() const {
  const std::lock_guard<std::mutex> hold(message_mutex_);
  return message_;
}

void TrayController::set_message(const std::string& text) {
  const std::lock_guard<std::mutex> hold(message_mutex_);
  message_ = text;
}

bool TrayController::poll_running() {
  std::string error;
  const bool runs = control_.running(error);
  // A poll without an error leaves the message alone, so it does not wipe out the text of an
  // earlier failure.
  if (!error.empty()) set_message(error);
  return runs;
}

bool TrayController::start_service() {
  std::string error;
  if (control_.start(error)) return true;
  set_message(error.empty() ? "Failed to connect service." : error);
  return false;
}

// Accepted: done at once. Refused: the refusal's text is kept and the service is polled
// 20 times, 100 ms apart; a poll that finds it not running makes the stop a success.
bool TrayController::stop_service() {
  std::string error;
  if (control_.request_stop(error)) return true;
  set_message(error);
  for (int poll = 0; poll < kTiRefusedStopPolls; ++poll) {
    // No pause before the first poll, so 20 polls have 19 pauses, about 1.9 seconds in all.
    if (poll > 0) clock_.sleep_ms(kTiRefusedStopPollMs);
    if (!poll_running()) return true;
  }
  // The polls above may have replaced the message with an error of their own, so the refusal's
  // text is put back.
  set_message(error);
  return false;
}

// After a stop, the service may take seconds to end: a start before that would find the
// old one still holding the instance.
bool TrayController::wait_until_stopped() {
  const int64_t deadline = clock_.now_ms() + kTiStoppedBoundMs;
  while (poll_running()) {
    // Checked only after a poll that still finds the service running, so there is at least one
    // poll however late it is.
    if (clock_.now_ms() >= deadline) return false;
    clock_.sleep_ms(kTiStoppedPollMs);
  }
  return true;
}

}  // namespace kovra
