// Real engines against a journal daemon that makes no progress (stopped with SIGSTOP, as a
// stalled disk leaves it): a writer that fills the journal buffer waits for room before it
// takes its tree's stripe, so a reader of another global in another engine still answers,
// and every session waiting for room ends on a terminate request or a Ctrl-C, leaving the
// trees sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <functional>
#include <string>

#include "engine/storage/journal/db_journal.h"
#include "tests/engine/concurrent_globals_fixture.h"
#include "tests/engine/console_fixture.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

struct JournalRoomTest : ConcurrentGlobalsTest {
  void SetUp() override {
    StorageOptions options = default_storage();
    // Room in the pool for every page the writer changes while no flush can end: the
    // journal buffer (1 MB) fills first.
    options.pages = 1024;
    start(options, "[Journal]\r\nJournalCache=1\r\n");
  }
  void TearDown() override {
    if (journal_daemon > 0) ::kill(journal_daemon, SIGCONT);
    ConcurrentGlobalsTest::TearDown();
  }
};

// Asleep in a wait of the engine's own (an event or a lock word), not reading input.
bool waits_in_engine(pid_t pid) {
  const long call = process_syscall(pid);
  return process_state(pid) == 'S' && (call == SYS_futex || call == SYS_futex_waitv);
}

// The engine has stopped in a wait: it sleeps there over many looks in a row (a wait for
// a lock it soon gets is over by then), and while `also` holds.
struct Stalled {
  pid_t engine;
  std::function<bool()> also = [] { return true; };
  int still = 0;
  bool operator()() {
    still = waits_in_engine(engine) && also() ? still + 1 : 0;
    return still >= 40;
  }
};

// The journal buffer has less room than a SET of the writer's values asks for, and its
// fill stays the same.
std::function<bool()> buffer_full_and_still() {
  return [last = uint32_t(0)]() mutable {
    const uint32_t buffered = db_journal_buffered();
    const bool still = buffered == last && buffered + 192 * 1024 > db_journal_buffer()->capacity;
    last = buffered;
    return still;
  };
}

TEST_F(JournalRoomTest, AFullBufferStallsWritersOnlyAndTheirWaitsEndOnRequest) {
  EXPECT_EQ(x_output("S ^R(1)=\"other\" W ^R(1)"), "other");
  ASSERT_EQ(::kill(journal_daemon, SIGSTOP), 0);

  EngineProcess filler({"-std", "-x", "S v=$J(\"\",1000) F i=1:1:3000000 S ^J(i)=v"});
  ASSERT_TRUE(eventually(Stalled{filler.pid(), buffer_full_and_still()}))
      << "the writer fills the buffer and waits: " << db_journal_buffered() << " bytes taken";

  // A reader of another global in a new engine: it knows no root and takes mutex_cache,
  // which closes every stripe.
  const EngineResult reader = run_engine({"-x", "W $G(^R(1))"});
  EXPECT_TRUE(reader.exit.success()) << reader.out;
  EXPECT_EQ(reader.out, "other") << "the reader must not wait for the stalled writer";

  // Another writer waits for room, and a terminate request ends it before it changes
  // anything.
  EngineProcess blocked({"-std", "-x", "W \"go\",! S ^K=1 W \"set\",!"});
  ASSERT_TRUE(blocked.read_until("go")) << blocked.out;
  ASSERT_TRUE(eventually(Stalled{blocked.pid()}));
  ASSERT_EQ(::kill(blocked.pid(), SIGTERM), 0);
  const ChildExit blocked_exit = blocked.wait();
  EXPECT_TRUE(blocked_exit.success()) << "a writer waiting for room ends on SIGTERM";

  // So does one at a console on Ctrl-C, with the usual interrupt error.
  {
    ConsoleSession session;
    ASSERT_TRUE(session.expect("USER>")) << session.out;
    session.type("S ^K2=2 W \"set\"\r");
    ASSERT_TRUE(session.expect("S ^K2=2 W \"set\"\r\n")) << session.out;
    ASSERT_TRUE(eventually(Stalled{session.pid()}));
    session.type("\x03");
    EXPECT_TRUE(session.expect("<INTERRUPT>")) << session.out;
    ASSERT_TRUE(session.expect("USER>")) << session.out;
    session.type("H\r");
    EXPECT_EQ(session.wait_exit(), 0) << session.out;
  }

  // The writer's own session ends on SIGTERM too.
  ASSERT_EQ(::kill(filler.pid(), SIGTERM), 0);
  EXPECT_TRUE(filler.wait().success()) << "the stalled writer ends on SIGTERM";

  ASSERT_EQ(::kill(journal_daemon, SIGCONT), 0);
  EXPECT_EQ(x_output("W $D(^K),$D(^K2) S ^K=3 W ^K"), "003") << "nothing of the ended writers was set";
  const std::string count = x_output("S n=0,i=\"\" F  S i=$O(^J(i)) Q:i=\"\"  S n=n+1 W:n'=i \"gap\" Q:n'=i");
  EXPECT_EQ(count.find("gap"), std::string::npos) << "the stalled writer's nodes are those it set";
  expect_sound();
}

}  // namespace
}  // namespace kovra::test
