// Control events inside one process: the listener on the process's own control socket,
// the safe point obeying the state it stores, and the signals that stand in for the
// console's control handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "engine/core/rt_error.h"
#include "engine/runtime/interp/rt_frame_release.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_mutex.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"
#include "tests/support/engine_probes.h"
#include "tests/support/swapped_upcall.h"
#include "engine/runtime/process/rt_listener_upcalls.h"

#include "tests/support/process_state.h"
#include "tests/support/waits.h"

namespace kovra {
namespace {

using test::eventually;

std::atomic_ref<int32_t> state() { return std::atomic_ref(rt_name_utils_context().process_state); }
std::atomic_ref<int32_t> acknowledge() { return std::atomic_ref(rt_name_utils_context().safe_point_word); }

void send(int code) { rt_proc_signal(int32_t(getpid()), code); }

// The main thread of the engine, played by a thread that runs one safe point.
struct SafePointRun {
  std::atomic<bool> returned{false}, terminated{false};
  std::thread thread{[this] {
    try {
      rt_proc_safe_point();
      returned = true;
    } catch (const Termination&) {
      terminated = true;
    }
  }};
  ~SafePointRun() {
    if (thread.joinable()) thread.join();
  }
  bool ended() const { return returned || terminated; }
};

struct ControlEventTest : testing::Test {
  void SetUp() override {
    state().store(ps_running);
    acknowledge().store(0);
    rt_proc_start_listener();
    ASSERT_TRUE(test::proc_listening());
  }
  void TearDown() override { rt_proc_stop_listener(); }
};

TEST_F(ControlEventTest, SocketIsPrivateAndGoesWithTheListener) {
  const std::string path = rt_proc_run_path("ctl." + std::to_string(getpid()));
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  rt_proc_stop_listener();
  EXPECT_FALSE(test::proc_listening());
  EXPECT_NE(stat(path.c_str(), &status), 0) << "the socket outlived the listener";
  rt_proc_stop_listener();  // a second stop (the exit path after a failure) is harmless
  send(ctl_terminate);
  EXPECT_EQ(state().load(), ps_running) << "nobody listens any more";
}

TEST_F(ControlEventTest, FreezeParksTheSafePointUntilResume) {
  send(ctl_freeze);
  ASSERT_TRUE(eventually([] { return state().load() == ps_frozen; }));
  SafePointRun run;
  ASSERT_TRUE(eventually([] { return acknowledge().load() == ps_frozen; })) << "not parked";
  platform_sleep_ms(300);
  EXPECT_FALSE(run.ended()) << "a frozen process went on";

  send(ctl_resume);
  ASSERT_TRUE(eventually([&] { return run.ended(); }));
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(acknowledge().load(), 0);
  EXPECT_TRUE(test::proc_listening());
}

// A process parked with a mutex slot would hold up whoever froze it and then needs the
// slot: the freeze stays pending while the process holds one, and parks it at the first
// safe point after it let the slot go.
TEST_F(ControlEventTest, FreezeWaitsForASafePointWithoutASlot) {
  MutexGuard held(mutex_cache);
  send(ctl_freeze);
  ASSERT_TRUE(eventually([] { return state().load() == ps_frozen; }));
  {
    SafePointRun run;
    const bool went_on = eventually([&] { return run.ended(); });
    if (!went_on) send(ctl_resume);
    EXPECT_TRUE(went_on) << "parked while holding mutex_cache";
  }
  EXPECT_EQ(state().load(), ps_frozen) << "the freeze stays pending";
  EXPECT_NE(acknowledge().load(), ps_frozen);

  held.release();
  SafePointRun run;
  ASSERT_TRUE(eventually([] { return acknowledge().load() == ps_frozen; })) << "not parked once the slot is free";
  EXPECT_FALSE(run.ended());
  send(ctl_resume);
  ASSERT_TRUE(eventually([&] { return run.ended(); }));
  EXPECT_TRUE(run.returned);
}

TEST_F(ControlEventTest, TerminateEndsAFrozenProcessWithoutResume) {
  send(ctl_freeze);
  ASSERT_TRUE(eventually([] { return state().load() == ps_frozen; }));
  SafePointRun run;
  ASSERT_TRUE(eventually([] { return acknowledge().load() == ps_frozen; }));

  send(ctl_terminate);
  ASSERT_TRUE(eventually([&] { return run.ended(); }));
  EXPECT_TRUE(run.terminated) << "the termination did not reach the caller";
  EXPECT_EQ(acknowledge().load(), ps_terminate);
  EXPECT_EQ(state().load(), ps_running) << "taken once, not raised again at the next safe point";
  EXPECT_TRUE(eventually([] { return !test::proc_listening(); })) << "the listener ends with ctl_terminate";
}

TEST_F(ControlEventTest, TerminateOfARunningProcessIsTakenAtTheNextSafePoint) {
  interrupt_flag() = true;
  send(ctl_terminate);
  ASSERT_TRUE(eventually([] { return state().load() == ps_terminate; }));
  EXPECT_THROW(rt_proc_safe_point(), Termination);
  EXPECT_FALSE(interrupt_flag()) << "a pending Ctrl-C dies with the process's M work";
  EXPECT_NO_THROW(rt_proc_safe_point());
}

// The debugger's event clears its breakpoints and the listener goes on: a backup's
// freeze and a service stop still reach the process.
TEST_F(ControlEventTest, AfterTheDebugEventTheProcessStillObeysFreezeResumeAndTerminate) {
  static std::atomic<int> clears{0};
  const test::SwappedUpcall clearing(rt_debug_clear_breakpoints, [] { ++clears; });
  send(ctl_debug);
  send(ctl_freeze);
  ASSERT_TRUE(eventually([] { return state().load() == ps_frozen; })) << "freeze lost after ctl_debug";
  EXPECT_EQ(clears.load(), 1);
  EXPECT_TRUE(test::proc_listening());
  send(ctl_resume);
  ASSERT_TRUE(eventually([] { return state().load() == ps_running; })) << "resume lost after ctl_debug";
  send(ctl_terminate);
  ASSERT_TRUE(eventually([] { return state().load() == ps_terminate; })) << "terminate lost after ctl_debug";
  EXPECT_THROW(rt_proc_safe_point(), Termination);
}

TEST_F(ControlEventTest, RequestGoesToItsHookAndTheListenerStays) {
  static std::atomic<int> requests{0};
  static std::atomic<ProcessContext*> seen{nullptr};
  const test::SwappedUpcall serving(rt_job_info_request, [](ProcessContext* context) {
    seen = context;
    ++requests;
  });
  send(ctl_request);
  send(77);  // no control event: ignored
  send(ctl_freeze);
  ASSERT_TRUE(eventually([] { return state().load() == ps_frozen; }));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(seen.load(), &rt_name_utils_context());
  EXPECT_TRUE(test::proc_listening());
}

// The stop does not wait for the listener's thread to end, but it returns only once the
// event being acted on is done: the exit path gives the ProcessContext the thread writes
// back right after the stop.
TEST_F(ControlEventTest, TheStopReturnsOnlyOnceTheEventBeingActedOnIsDone) {
  static std::atomic<bool> serving{false}, release{false}, served{false};
  serving = release = served = false;
  const test::SwappedUpcall blocking(rt_job_info_request, [](ProcessContext*) {
    serving = true;
    test::eventually([] { return release.load(); });
    served = true;
  });
  send(ctl_request);
  ASSERT_TRUE(eventually([] { return serving.load(); }));

  std::atomic<bool> stopped{false}, served_at_stop{false};
  std::thread stopper([&] {
    rt_proc_stop_listener();
    served_at_stop = served.load();
    stopped = true;
  });
  platform_sleep_ms(200);
  EXPECT_FALSE(stopped.load()) << "the stop returned while an event was being acted on";
  release = true;
  stopper.join();
  EXPECT_TRUE(served_at_stop.load()) << "the stop returned before the event's act was done";
  EXPECT_FALSE(test::proc_listening());
}

std::atomic<int> g_watch_ends{0};
void count_watch_end() { ++g_watch_ends; }

// The one listener thread also watches a descriptor (the service's connection): bytes on
// it are dropped, its end runs the action once, and control events are acted on before,
// meanwhile and after. Events sent once the socket is bound wait for the thread.
TEST_F(ControlEventTest, TheListenerWatchesADescriptorAndItsEndRunsTheActionOnce) {
  rt_proc_stop_listener();
  rt_proc_open_listener();
  send(ctl_freeze);  // bound, no thread yet: the event waits in the socket
  platform_sleep_ms(50);
  EXPECT_EQ(state().load(), ps_running) << "acted on without a thread";

  int watched = -1, peer = -1;
  ASSERT_TRUE(platform_socket_pair(watched, peer));
  g_watch_ends = 0;
  rt_proc_start_listener(ListenerWatch{watched, count_watch_end});
  ASSERT_TRUE(test::proc_listening());
  EXPECT_TRUE(eventually([] { return state().load() == ps_frozen; })) << "the waiting event was lost";

  const char bytes[100] = {};
  ASSERT_TRUE(platform_stream_send_all(peer, bytes, sizeof bytes));
  send(ctl_resume);
  EXPECT_TRUE(eventually([] { return state().load() == ps_running; }));
  EXPECT_EQ(g_watch_ends.load(), 0) << "bytes on the descriptor are not its end";

  platform_socket_close(peer);
  EXPECT_TRUE(eventually([] { return g_watch_ends.load() == 1; }));
  send(ctl_freeze);
  EXPECT_TRUE(eventually([] { return state().load() == ps_frozen; })) << "the listener stopped with the watch";
  send(ctl_resume);
  EXPECT_TRUE(eventually([] { return state().load() == ps_running; }));
  EXPECT_EQ(g_watch_ends.load(), 1) << "the end's action runs once";
  EXPECT_TRUE(test::proc_listening());
  rt_proc_stop_listener();
  EXPECT_FALSE(test::proc_listening());
  platform_socket_close(watched);
}

TEST(SafePoint, OtherStateValuesAreTakenAsRunning) {
  for (const int32_t value : {1, 1000, -5}) {
    rt_proc_set_state(value);
    EXPECT_NO_THROW(rt_proc_safe_point()) << value;
    EXPECT_EQ(state().load(), ps_running) << value;
    EXPECT_EQ(acknowledge().load(), 0) << value;
  }
}

// A freeze that the process's M work left behind ends with that work: whatever the
// process runs next (a compile's safe point) runs on, with or without the instance.
TEST(SafePoint, NoFreezeOutlivesTheEndOfTheMWork) {
  rt_proc_set_state(ps_frozen);
  acknowledge().store(ps_frozen);
  rt_frames_release();
  EXPECT_EQ(state().load(), ps_running);
  EXPECT_EQ(acknowledge().load(), 0);
  SafePointRun run;
  const bool ended = eventually([&] { return run.ended(); });
  if (!ended) rt_proc_set_state(ps_running);  // lets the parked thread go
  EXPECT_TRUE(ended) << "the safe point parked in a freeze of the ended work";
  EXPECT_TRUE(run.returned);
}

TEST(ControlSignal, MissingProcessIsNoErrorAndNothingWaits) {
  for (const int code : {ctl_resume, ctl_freeze, ctl_terminate, ctl_debug, ctl_request})
    EXPECT_FALSE(test::blocks_during([&] { EXPECT_NO_THROW(rt_proc_signal(0x7FFFFFF0, code)); })) << code;
  EXPECT_EQ(state().load(), ps_running);
}

TEST(ConsoleSignals, InterruptSetsTheFlagAndEndingStoresTheTerminateRequest) {
  rt_proc_install_signal_handlers();
  const struct {
    int signal;
    bool interrupt;
  } cases[] = {{SIGINT, true}, {SIGQUIT, true}, {SIGTERM, false}, {SIGHUP, false}};
  for (const auto& c : cases) {
    interrupt_flag() = false;
    state().store(ps_running);
    ASSERT_EQ(raise(c.signal), 0);
    EXPECT_EQ(interrupt_flag().load(), c.interrupt) << c.signal;
    EXPECT_EQ(state().load(), c.interrupt ? ps_running : ps_terminate) << c.signal;
    if (c.interrupt) {
      EXPECT_NO_THROW(rt_proc_safe_point()) << c.signal;
    } else {
      EXPECT_THROW(rt_proc_safe_point(), Termination) << c.signal;
    }
  }
  ASSERT_EQ(raise(SIGPIPE), 0) << "a closed pipe must not end the process";
}

}  // namespace
}  // namespace kovra
