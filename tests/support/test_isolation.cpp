#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/runtime/interp/rt_frame_release.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_daemon_stop.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/std_handles.h"
#include "platform/terminal.h"
#include "service/svc_state.h"
#include "tests/support/memory_routine_store.h"
#include "tests/support/test_installation.h"

extern char** environ;

namespace kovra::test {

namespace {

using Environment = std::map<std::string, std::string>;

Environment environment_now() {
  Environment values;
  for (char** at = environ; *at; ++at) {
    const std::string entry = *at;
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) values[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return values;
}

void environment_restore(const Environment& saved) {
  for (const auto& [name, value] : environment_now())
    if (!saved.contains(name)) unsetenv(name.c_str());
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

// What the process holds at the start and what a test may change: put back after each.
class ProcessReset : public testing::EmptyTestEventListener {
 public:
  ProcessReset()
      : environment_(environment_now()),
        settings_(settings_local()),
        folder_(std::filesystem::current_path()),
        ctrl_c_(platform_signals_ctrl_c()) {
    sigprocmask(SIG_SETMASK, nullptr, &mask_);
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, nullptr, &actions_[signal]);
  }

  void OnTestEnd(const testing::TestInfo&) override {
    // Programs the test started (a failed one may have left them running), and their
    // exit states.
    test_installation_kill_processes();
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // The process's M work and its instance, let go as a process that ends its use of
    // them does: the next test makes its own from its own settings.
    rt_proc_stop_listener();
    // A program's run in this process (a daemon's) may have taken its liveness lock: a
    // holder in the run folder is a leftover to the next test's instance, to be killed.
    platform_liveness_forget(test_installation().run_dir, platform_process_id());
    rt_dev_free_table();
    rt_frames_release();
    kvr_routine_store_install(&memory_routine_store());
    memory_routine_store().clear();
    daemon_stop_forget();
    svc_stop_signal_renew();
    db_instance_destroy();
    rt_error_state() = ErrorState{};
    interrupt_flag().store(false);
    platform_signals_set_ctrl_c(ctrl_c_);
    platform_terminal_title_restore();
    platform_std_reserve();
    settings_local() = settings_;
    for (int signal = 1; signal < NSIG; ++signal)
      if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &actions_[signal], nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
    environment_restore(environment_);
    std::filesystem::current_path(folder_);
    test_installation_reset();
  }

 private:
  const Environment environment_;
  const LocalSettings settings_;
  const std::filesystem::path folder_;
  const bool ctrl_c_;
  sigset_t mask_;
  std::array<struct sigaction, NSIG> actions_{};
};

}  // namespace

void test_isolation_install() {
  kvr_routine_store_install(&memory_routine_store());
  testing::UnitTest::GetInstance()->listeners().Append(new ProcessReset);
}

}  // namespace kovra::test
