/*
 * Carries a daemon process from its start to its exit code. daemon_run joins the named instance,
 * takes the liveness lock, lets the daemon attach, and goes on to start and loop only if the
 * instance mutex was free. run_phase turns whatever a step throws into a code; -1 means carry on,
 * and any other code skips the steps left before the closing ones. daemon_wait_any waits on event
 * slots for the daemon's own code and treats the stop slot apart from the rest.
 */
#include "service/daemon_build.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_daemon_stop.h"
#include "engine/storage/shared/db_event.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "service/daemon_watch.h"

namespace kovra {

namespace {

// One object for the whole process, because the lock is taken and released in separate functions
// and has to last between them.
NamedMutex& instance_mutex() {
  static NamedMutex mutex;
  return mutex;
}

// Picks the wording of a logged failure; the attach wording also covers the start call.
enum class Phase { attach, loop };

// Logs a failure of the run and gives the exit code: a failure is 1, but once the stop
// has been asked for the run ends as requested.
int failed(const DaemonTraits& traits, Phase phase, const std::string& detail) {
  const char* head = phase == Phase::attach ? traits.init_failed : traits.loop_failed;
  try {
    log_write_text(std::string(head) + detail + "\r\n");
  } catch (const std::exception&) {
    // the log told standard error itself; the exit code still says what happened
  }
  return daemon_stopping() ? 0 : 1;
}

// Runs one phase, turning what it throws into the exit code; -1 when it went through.
int run_phase(const DaemonTraits& traits, Phase phase, const std::function<void()>& step) {
  const bool in_loop = phase == Phase::loop;
  try {
    // A daemon may leave a call empty, which then counts as gone through.
    if (step) step();
    return -1;
  } catch (const Termination&) {
    if (daemon_stopping()) return 0;
    return failed(traits, phase, std::string(in_loop ? " with errcode " : ": errcode ") + "0");
  } catch (const mexception&) {
    return failed(traits, phase, ".");
  } catch (const exception& e) {
    return failed(traits, phase, std::string(in_loop ? " with reason: " : ": ") + e.what());
  } catch (const std::exception& e) {
    return failed(traits, phase, std::string(in_loop ? " with reason: " : ": ") + e.what());
  } catch (...) {
    return failed(traits, phase, in_loop ? " with unhandled exception." : ".");
  }
}

// Takes the daemon's instance mutex: 1 taken, 0 another copy holds it, -1 it cannot be
// made (a failure, not a second copy).
int take_instance_mutex(const DaemonTraits& traits) {
  NamedMutex& mutex = instance_mutex();
  shm_object_name(mutex.name, traits.instance_mutex);
  if (!shm_create_mutex(mutex)) return -1;
  // Does not wait for the other copy. On 0 the mutex object stays open until
  // release_instance_mutex closes it.
  return mutex.lock.try_lock() ? 1 : 0;
}

void release_instance_mutex() {
  NamedMutex& mutex = instance_mutex();
  // The end of daemon_run comes here even when the lock was never obtained, hence the depth test.
  if (mutex.lock.depth() > 0) mutex.lock.unlock();
  mutex.lock.close();
}

}  // namespace

DaemonArgs daemon_read_args(int argc, const char* const* argv) {
  DaemonArgs args;
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "-init") == 0) {
      args.init = true;
    } else if (strcasecmp(argv[i], "-prior") == 0 && i + 1 < argc) {
      char* end = nullptr;
      // The value is used up even when it is refused: "12x" or "0" leaves prior unchanged, and in
      // "-prior -init" the second word does not set init.
      const long pid = std::strtol(argv[++i], &end, 10);
      if (end != argv[i] && *end == '\0' && pid > 0) args.prior = pid_t(pid);
    }
  }
  return args;
}

void daemon_build_install(const DaemonTraits& traits) { daemon_stop_use(traits.stop_slot); }

int daemon_wait_any(const int* slots, int count, int64_t slice_ms) {
  std::vector<EventWatch> watches;
  for (int i = 0; i < count; ++i) {
    daemon_raised_word(slots[i]);
    if (rt_event_slot_kind(slots[i]) == slot_broadcast)
      throw exception("Event slot " + std::to_string(slots[i]) + " is a broadcast slot, waited for without a generation");
    watches.push_back(EventWatch{slots[i], 0});
  }
  const int stop_slot = daemon_stop_slot();
  int result = -1;
  rt_event_wait_until(watches.data(), count, slice_ms, [&] {
    for (int i = 0; i < count; ++i) {
      std::atomic_ref<int32_t> raised = daemon_raised_word(slots[i]);
      int32_t expected = 1;
      // The stop slot is only read, so later waits that list it see the stop too. Any other slot
      // goes from 1 to 0 in one atomic step, so one raise satisfies one waiter. Slots are tried in
      // list order: with the first two raised, the first is returned and the second, untouched, is
      // found by a later call.
      const bool seen = slots[i] == stop_slot ? raised.load(std::memory_order_acquire) == 1
                                              : raised.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
      if (seen) {
        result = slots[i];
        return true;
      }
    }
    return false;
  });
  // Still -1 when the wait ended with none of the slots raised.
  return result;
}

int daemon_run(const DaemonTraits& traits, int argc, const char* const* argv, const DaemonCalls& calls) {
  daemon_build_install(traits);
  // Taken first: a service that ends from here on is seen.
  bool service_gone = false;
  int service_pidfd = platform_parent_pidfd(service_gone);
  try {
    util_instance_name();
  } catch (const std::exception&) {
    // The early returns close the descriptor themselves, since they bypass the clean-up at the
    // end.
    platform_pidfd_close(service_pidfd);
    std::fputs("Failed to determine Kovra instance name.\r\n", stdout);
    return 1;
  }
  bool attached = false;
  try {
    attached = shm_attach_server_block();
  } catch (const exception& e) {
    std::fprintf(stderr, "%s\n", e.what());  // another installation's instance
    platform_pidfd_close(service_pidfd);
    return 1;
  }
  if (!attached) {
    platform_pidfd_close(service_pidfd);
    std::printf(traits.not_up_text, util_instance_name().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::string run_folder, error;
  // The lock is tried only once the folder is known; live also decides at the end whether the
  // liveness entry is forgotten.
  const bool live = platform_run_folder(util_instance_name(), run_folder, error) && platform_liveness_hold(run_folder);
  const DaemonArgs args = daemon_read_args(argc, argv);
  int code = live ? run_phase(traits, Phase::attach, [&] { if (calls.attach) calls.attach(args); })
                  : failed(traits, Phase::attach, ": the liveness lock cannot be taken");
  if (code < 0) {
    // Comes after attach, so a second copy attaches as well, then skips start and loop and ends
    // with 0.
    const int taken = take_instance_mutex(traits);
    if (taken == 0) {
      code = 0;  // another copy works
    } else if (taken < 0) {
      code = failed(traits, Phase::attach, ": the instance mutex cannot be made");
    } else {
      // The exchange hands the descriptor to the watch and leaves -1 here, so the close below does
      // not touch it. The watch lives for this block only and is gone before calls.close runs.
      const DaemonServiceWatch watch(traits, std::exchange(service_pidfd, -1), service_gone);
      // Done only by the copy that holds the instance mutex, and before its start call.
      if (args.prior > 0) mutex_release_process(args.prior);
      code = run_phase(traits, Phase::attach, calls.start);
      if (code < 0) code = run_phase(traits, Phase::loop, calls.loop);
      // Here -1 means that the loop returned normally.
      if (code < 0) code = 0;
    }
  }
  platform_pidfd_close(service_pidfd);
  // Also reached after a failed attach or as a second copy, so calls.close must cope with a start
  // that never ran. Its result is dropped: a failure is logged but leaves the exit code alone.
  run_phase(traits, Phase::loop, calls.close);
  mutex_table_close();
  release_instance_mutex();
  if (live) platform_liveness_forget(run_folder, platform_process_id());
  // Kept until after the close phase, because run_phase and failed() ask daemon_stopping() to tell
  // a requested end from a failure.
  daemon_stop_forget();  // the run is over: what the process does next obeys no stop slot
  std::fflush(stdout);
  return code;
}

}  // namespace kovra
