/*
 * Tests a shared-memory table of event slots on which processes raise and await events, in single
 * slots whose wake-up one wait consumes and broadcast slots whose answer stays visible. A test
 * opens the table for a database count, which fixes the slot numbers, then raises and waits from
 * its own threads or from probe processes. Broadcast waits compare a slot with an earlier watch,
 * so the order of watch, raise and wait decides the result. The helpers read the slot memory
 * itself to see waiter counts and raised words. The fixture removes the shared object afterwards,
 * so that state does not reach the next test.
 */
#include "engine/storage/shared/db_event.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/futex.h"
#include "platform/shared_memory.h"
#include "tests/support/event_waits.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/waits.h"
#include "tests/support/process_state.h"

namespace kovra {
namespace {

using test::eventually;
using test::process_state;

// A test opens the table with its own database count first; this call must then give back that
// same table, because callers index past slot 15.
EventSlot* slots() { return rt_event_table_open(0)->fixed; }

std::vector<EventSlot> snapshot(int count) { return std::vector<EventSlot>(slots(), slots() + count); }

// Compares raw bytes, so a changed kind, leftover waiter count or raised word all count as a
// difference. No waiter or raiser may be running meanwhile.
bool same(const std::vector<EventSlot>& before) {
  return std::memcmp(before.data(), slots(), before.size() * sizeof(EventSlot)) == 0;
}

// Other threads and processes change the count while a test polls it, hence the atomic load.
int32_t waiters(int slot) { return std::atomic_ref<int32_t>(slots()[slot].waiters).load(); }

// Raises from another thread: true when the raise never waited (its thread did not
// block). A raise still running at the hang bound is released by `unblock`, so a faulty
// raise fails the test, not hangs it.
bool raise_never_waits(int slot, const std::function<void()>& unblock) {
  std::atomic<bool> done{false};
  bool waited = true;
  std::thread raiser([&] {
    waited = test::blocks_during([&] { rt_event_raise(slot); });
    done = true;
  });
  // Without the release, join would block for as long as the raise does. Reading waited after the
  // join needs no atomic.
  if (!eventually([&] { return done.load(); })) unblock();
  raiser.join();
  return !waited;
}

// Returns once the probe reports ready, which does not yet prove that it waits; callers poll the
// waiter counts for that.
void start_waiter(test::RunningProbe& probe, int databases, int a, int b) {
  test::start_probe(probe, {"event-wait", std::to_string(databases), std::to_string(a), std::to_string(b)});
  ASSERT_TRUE(probe.wait_for_line("ready"));
}

class EventSlotsTest : public testing::Test {
 protected:
  // Unlinking the name makes the next open create a new object instead of finding this one's
  // counts and size.
  void TearDown() override {
    rt_event_table_close();
    char name[kObjectNameLimit];
    shm_object_name(name, kShmEventSlots);
    platform_shm_unlink(name);
  }
};

TEST_F(EventSlotsTest, SlotsAreNumberedAndKindedByTheDatabaseCount) {
  for (const int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    EventSlotTable* table = rt_event_table_open(n);
    const EventSlot* slot = table->fixed;
    for (int i = 0; i < n; ++i) {
      // With n = 3 the requests are 16 to 18, the done slots 19 to 21 and the failed slots 22 to
      // 24.
      EXPECT_EQ(ev_ed_request(i), 16 + i);
      EXPECT_EQ(ev_ed_done(i), 16 + n + i);
      EXPECT_EQ(ev_ed_failed(i), 16 + 2 * n + i);
    }
    // The two nearest indexes outside the range; with n = 0 even index 0 is refused.
    for (const int outside : {-1, n}) {
      EXPECT_THROW(ev_ed_request(outside), exception);
      EXPECT_THROW(ev_ed_done(outside), exception);
      EXPECT_THROW(ev_ed_failed(outside), exception);
    }
    for (int s = 0; s < 16 + 3 * n; ++s) {
      // Among the per-database slots only the requests are single: with n = 1 slot 16 is single,
      // 17 and 18 are broadcast.
      const bool broadcast = s == 8 || s == 9 || s == 14 || s == 15 || s >= 16 + n;
      EXPECT_EQ(slot[s].kind, broadcast ? slot_broadcast : slot_single) << s;
      EXPECT_EQ(rt_event_slot_kind(s), broadcast ? slot_broadcast : slot_single) << s;
      EXPECT_EQ(slot[s].waiters, 0) << s;
      EXPECT_EQ(slot[s].raised, 0) << s;
    }
    EXPECT_THROW(rt_event_raise(16 + 3 * n), exception);
    EXPECT_THROW(rt_event_raise(-1), exception);

    // Exactly 192 + 36n bytes: an attacher asking for one slot more gets no view.
    for (const uint32_t size : {uint32_t(192 + 36 * n), uint32_t(192 + 36 * n + 12)}) {
      NamedSharedMemory raw;
      shm_object_name(raw.name, kShmEventSlots);
      raw.size = size;
      // The mapping call succeeds for both sizes, so the refusal shows only in the null view. For
      // n = 1 the sizes are 228 and 240 bytes.
      ASSERT_TRUE(shm_map(raw));
      EXPECT_EQ(raw.view != nullptr, size == uint32_t(192 + 36 * n)) << size;
    }
    // The next count needs a table of its own size, so this one goes before the loop opens
    // another.
    TearDown();
  }
}

TEST_F(EventSlotsTest, TwoRaisesOfASingleSlotGiveOneWakeUp) {
  rt_event_table_open(0);
  // The probe raises slot 1 twice and has exited before the first wait, so the wake-up must be
  // kept in the slot.
  const test::ProbeResult r = test::run_probe({"event-raise", "0", "1", "1"});
  ASSERT_TRUE(r.exit.success()) << r.err;
  EXPECT_EQ(test::event_wait_single(ev_jd_flush, ev_jd_exit), ev_jd_flush);
  EXPECT_EQ(test::event_wait_single(ev_jd_flush, ev_jd_exit), -1) << "the wake-up was consumed";
}

TEST_F(EventSlotsTest, JournalDaemonSlotsRaiseThemselvesOnly) {
  rt_event_table_open(1);
  // 19 slots are the whole table for one database: 16 + 3 * 1.
  const std::vector<EventSlot> clear = snapshot(19);
  for (int slot = ev_jd_wake; slot <= ev_jd_spare; ++slot) {
    SCOPED_TRACE(slot);
    rt_event_raise(slot);
    rt_event_raise(slot);
    // Raised stays 1 after two raises: it is a flag here, not a count.
    for (int s = 0; s < 19; ++s) EXPECT_EQ(slots()[s].raised, s == slot ? 1 : 0) << s;
    EXPECT_EQ(test::event_wait_single(slot, slot), slot);
    // The wait has put the word back to 0, so the next round starts from a clear table.
    EXPECT_TRUE(same(clear));
  }
}

TEST_F(EventSlotsTest, BroadcastReachesEveryWaitingProcess) {
  rt_event_table_open(2);
  const int done = ev_ed_done(1), failed = ev_ed_failed(1);
  test::RunningProbe waiter[3];
  for (auto& w : waiter) start_waiter(w, 2, done, failed);
  // A waiter is counted on both slots of its pair. Raising earlier could let a late probe miss the
  // answer.
  ASSERT_TRUE(eventually([&] { return waiters(done) == 3 && waiters(failed) == 3; })) << "all three are waiting";

  rt_event_raise(done);
  for (auto& w : waiter) EXPECT_TRUE(w.wait_for_line("got=" + std::to_string(done)));
  // Leaving the wait must undo both counts, though only one slot was raised.
  EXPECT_TRUE(eventually([&] { return waiters(done) == 0 && waiters(failed) == 0; }));
  EXPECT_EQ(slots()[failed].raised, 0);
}

TEST_F(EventSlotsTest, WaiterStoppedAcrossTheAnswerStillSeesIt) {
  rt_event_table_open(0);
  test::RunningProbe waiter;
  start_waiter(waiter, 0, ev_wd_done, ev_wd_failed);
  ASSERT_TRUE(eventually([&] { return waiters(ev_wd_done) == 1; }));
  kill(waiter.pid, SIGSTOP);
  // The signal takes effect some time after kill returns; raising before that could reach a waiter
  // still running.
  ASSERT_TRUE(eventually([&] { return process_state(waiter.pid) == 'T'; }));

  EXPECT_TRUE(raise_never_waits(ev_wd_done, [&] { kill(waiter.pid, SIGCONT); }));
  platform_sleep_ms(kEventWaitSliceMs + 100);  // past any slice the answer might have lived in
  kill(waiter.pid, SIGCONT);
  EXPECT_TRUE(waiter.wait_for_line("got=" + std::to_string(ev_wd_done)));
}

TEST_F(EventSlotsTest, KilledWaiterDelaysNoAnswer) {
  rt_event_table_open(0);
  test::RunningProbe waiter;
  start_waiter(waiter, 0, ev_jd_done, ev_jd_failed);
  ASSERT_TRUE(eventually([&] { return waiters(ev_jd_done) == 1; }));
  waiter.kill_and_wait();
  EXPECT_EQ(waiters(ev_jd_done), 1) << "a dead waiter stays counted";

  // Both watches predate the raise, which is what lets the later waits recognise it as new.
  const EventWatch answer = rt_event_watch(ev_jd_done), failure = rt_event_watch(ev_jd_failed);
  // Should the raise wait for the dead process, clearing its count by hand lets the thread end.
  EXPECT_TRUE(raise_never_waits(ev_jd_done, [] { std::atomic_ref<int32_t>(slots()[ev_jd_done].waiters) = 0; }))
      << "the raise waits for no one";
  EXPECT_EQ(rt_event_wait_any(answer, failure), ev_jd_done);
  EXPECT_EQ(rt_event_wait_any(answer, failure), ev_jd_done) << "an answer stays seen, it is not consumed";
}

TEST_F(EventSlotsTest, WaitOnUnraisedSlotsTimesOutAndRestoresTheWaiterCounts) {
  rt_event_table_open(1);
  struct Case {
    const char* what;
    int a, b;
  };
  const Case cases[] = {
      {"single", ev_jd_flush, ev_jd_exit},
      {"broadcast", ev_wd_done, ev_wd_failed},
      {"mixed", ev_ed_request(0), ev_ed_done(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<EventSlot> before = snapshot(19);
    const EventWatch a = rt_event_watch(c.a), b = rt_event_watch(c.b);
    const int64_t start = platform_monotonic_ms();
    // Waits on another thread so that the counts can be observed meanwhile; only broadcast slots
    // are checked for one.
    auto wait = std::async(std::launch::async, [&] { return rt_event_wait_any(a, b); });
    for (const int s : {c.a, c.b}) {
      if (rt_event_slot_kind(s) == slot_broadcast) {
        EXPECT_TRUE(eventually([&] { return waiters(s) == 1; })) << "counted while waiting: " << s;
      }
    }
    // Getting the result also ends the waiter's use of the slots, which the byte comparison below
    // relies on.
    EXPECT_EQ(wait.get(), -1);
    const int64_t took = platform_monotonic_ms() - start;
    EXPECT_GE(took, kEventWaitSliceMs);
    EXPECT_TRUE(same(before));
  }
}

TEST_F(EventSlotsTest, AnswerGivenBeforeTheWaitIsNotLost) {
  rt_event_table_open(1);
  // Taken before the probe raises; the wait starts only after it has exited.
  const EventWatch done = rt_event_watch(ev_ed_done(0)), failed = rt_event_watch(ev_ed_failed(0));
  const test::ProbeResult r = test::run_probe({"event-raise", "1", std::to_string(ev_ed_failed(0))});
  ASSERT_TRUE(r.exit.success()) << r.err;
  EXPECT_EQ(rt_event_wait_any(done, failed), ev_ed_failed(0));
  const EventWatch after = rt_event_watch(ev_ed_failed(0));
  EXPECT_EQ(rt_event_wait_any(rt_event_watch(ev_ed_done(0)), after), -1)
      << "a watch taken after the answer waits for the next one";
  rt_event_raise(ev_ed_failed(0));
  EXPECT_EQ(rt_event_wait_any(done, after), ev_ed_failed(0)) << "and sees it";
}

// A raise of a broadcast slot that finds no sleeper counted makes no kernel call: a sleeper
// is counted before its wait looks at the word. Each round a thread sleeps on the answer
// with a wait far longer than the test, and the raise comes once it sleeps or at once,
// racing the start of its wait: either way the wait ends with the answer.
TEST_F(EventSlotsTest, RaiseEndsAWaitBegunBeforeItOrRacingIt) {
  rt_event_table_open(0);
  // An hour, so that a lost wake-up cannot pass as an answer found when a wait slice runs out.
  constexpr int64_t kLongerThanTheTestMs = 3600 * 1000;
  for (const bool asleep_first : {true, false}) {
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE(std::string(asleep_first ? "asleep" : "racing") + " round " + std::to_string(round));
      // Taken anew each round: a watch from an earlier round would see that round's answer and
      // return at once.
      const EventWatch done = rt_event_watch(ev_jd_done), failed = rt_event_watch(ev_jd_failed);
      auto waiter = std::async(std::launch::async, [&] { return rt_event_wait_any(done, failed, kLongerThanTheTestMs); });
      if (asleep_first) {
        ASSERT_TRUE(eventually([&] { return waiters(ev_jd_done) == 1; }));
      }
      rt_event_raise(ev_jd_done);
      const bool answered =
          eventually([&] { return waiter.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
      if (!answered) platform_futex_wake(&slots()[ev_jd_done].raised, kFutexWakeAll);  // lets the thread end
      EXPECT_TRUE(answered) << "the raise left the sleeper asleep";
      EXPECT_EQ(waiter.get(), ev_jd_done);
      EXPECT_EQ(waiters(ev_jd_done), 0);
      if (!answered) return;
    }
  }
}

TEST_F(EventSlotsTest, WaitOnASlotOutsideTheTableIsRefusedBeforeAnyWaiterIsCounted) {
  rt_event_table_open(0);
  const std::vector<EventSlot> before = snapshot(16);
  // Slot 16 is the first one outside a table without databases. The valid slot comes first, so
  // counting it before checking the second would show in the comparison.
  EXPECT_THROW(rt_event_wait_any(rt_event_watch(ev_wd_done), EventWatch{16, 0}), exception);
  EXPECT_TRUE(same(before)) << "no waiter was counted";
}

TEST_F(EventSlotsTest, TableThatCannotBeMappedIsFatal) {
  NamedSharedMemory small;
  shm_object_name(small.name, kShmEventSlots);
  // Two databases need 192 + 72 = 264 bytes, so the object already under this name is too small.
  small.size = 16;
  ASSERT_TRUE(shm_map(small));
  try {
    rt_event_table_open(2);
    ADD_FAILURE() << "opened a table too small for its slots";
  } catch (const exception& e) {
    const std::string text = std::string("Failed to open shared memory ") + small.name + ", reason: ";
    // rfind from position 0 tests for a prefix, leaving the reason at the end open.
    EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
  }
  EXPECT_THROW(rt_event_raise(ev_jd_wake), exception) << "no slot without a table";
  shm_unmap(small);
}

}  // namespace
}  // namespace kovra
