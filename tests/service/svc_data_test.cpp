// Data of an instance served by kvrsvc outlives its stop, and a SIGKILL of the service
// and every process of the instance once the write daemon has flushed it.
#include "engine/storage/shared/db_event.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/test_storage_instance.h"

namespace kovra::test {

namespace {

constexpr int kDataNodes = 100000;

using SvcDataTest = SvcTest;

void set_nodes() { EXPECT_EQ(SvcTest::engine_output("F i=1:1:" + std::to_string(kDataNodes) + " S ^X(i)=i*2"), ""); }

// The nodes of ^X and the sum of their values, walked with $ORDER.
std::string count_nodes() {
  return SvcTest::engine_output("S k=\"\",s=0 F n=0:1 S k=$O(^X(k)) W:k=\"\" n,\"/\",s Q:k=\"\"  S s=s+^X(k)");
}

std::string expected_count() { return std::to_string(kDataNodes) + "/" + std::to_string(int64_t(kDataNodes) * (kDataNodes + 1)); }

// Waits until two write flushes have completed after now: the second one began after
// every change made so far.
void wait_for_covering_flush() {
  const AttachedInstance attached;
  ASSERT_TRUE(attached.ok());
  for (int flush = 0; flush < 2; ++flush) {
    const int32_t before = rt_event_watch(ev_wd_done).generation;
    rt_event_raise(ev_wd_flush);
    ASSERT_TRUE(eventually([&] { return rt_event_watch(ev_wd_done).generation != before; }));
  }
}

TEST_F(SvcDataTest, NodesSurviveStopAndStart) {
  start();
  set_nodes();
  stop();
  start();
  EXPECT_EQ(count_nodes(), expected_count());
  stop();
}

TEST_F(SvcDataTest, FlushedNodesSurviveKillOfEveryProcess) {
  start();
  set_nodes();
  wait_for_covering_flush();
  const pid_t service = svc_status().pid;
  ASSERT_GT(service, 0);
  svc_kill_all();
  ASSERT_EQ(svc_status().state, ServiceState::stopped);
  EXPECT_FALSE(svc_shm_objects().empty()) << "a killed service cannot have removed its objects";

  // The next start clears what the dead instance left and finds every node.
  start();
  EXPECT_EQ(count_nodes(), expected_count());
  stop();
}

}  // namespace

}  // namespace kovra::test
