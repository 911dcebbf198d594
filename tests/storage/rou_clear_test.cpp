// The clean-up run of a dead engine (`kovra -clear pid`) and the routine cache: what the
// killed engine left there (its reader entry, a slot it held busy) is gone afterwards,
// and sessions run the routine again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/storage/routines/db_rou_cache.h"
#include "engine/storage/routines/db_rou_mgr_internal.h"
#include "tests/engine/engine_fixture.h"

namespace kovra::test {
namespace {

struct RouClearTest : EngineTest {
  void TearDown() override {
    db_rou_cache_close();
    EngineTest::TearDown();
  }
};

TEST_F(RouClearTest, ClearOfAKilledEngineTakesItsReaderEntryAndBusySlot) {
  EXPECT_EQ(x_output("S ^ROUTINE(\"R\",1)=\"R W \"\"A\"\",! Q\" W $V(\"ROU\",\"c\",\"R\")"), "0");
  EngineProcess engine({"-std"});
  engine.write("D ^R W \"up\"\n");
  ASSERT_TRUE(engine.read_until("up"));
  const pid_t pid = engine.pid();
  platform_kill(pid);
  engine.finish();

  // Killed while it copied R: its entry and its mark stay until the clean-up.
  const RoutineCache& cache = db_rou_cache_open();
  const int slot = db_rou_cache_find(cache, 0, "R");
  ASSERT_GE(slot, 0) << "the session cached R";
  uint8_t* entry = cache.base + cache.layout.readers + 4 * 7;
  db_rou_set_word(entry, pid);
  db_rou_set_slot_word(cache, uint32_t(slot), offsetof(RoutineCacheSlot, busy_owner), pid);
  db_rou_set_slot_word(cache, uint32_t(slot), offsetof(RoutineCacheSlot, busy), 1);

  const EngineResult r = run_engine({"-clear", std::to_string(pid)});
  EXPECT_TRUE(r.exit.success()) << r.exit.code << " " << log_text();
  EXPECT_EQ(db_rou_word(entry), 0);
  EXPECT_EQ(db_rou_cache_find(cache, 0, "R"), -1) << "the slot it held busy is dropped";
  EXPECT_EQ(db_rou_slot_word(cache, uint32_t(slot), offsetof(RoutineCacheSlot, busy)), 0);
  EXPECT_EQ(x_output("D ^R"), "A\r\n");
  EXPECT_GE(db_rou_cache_find(cache, 0, "R"), 0) << "loaded into the cache again";
}

}  // namespace
}  // namespace kovra::test
