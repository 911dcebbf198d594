// Globals in their B-trees, as the global access layer drives them: each operation takes
// mutex_cache, finds the root through the directory and its cache, and runs one tree
// call. For n nodes ^B(i) of one global: SET in ascending order, GET in a scrambled
// order, a $ORDER walk over the level, and KILL of every node; once with short values
// and once (n/10 nodes) with 2 KB values. Prints nodes per second. A private storage
// instance is held by another process, as the tests hold one, with the real journal
// daemon: every change writes its journal record as an engine's does, and the daemon
// drains the buffer into the journal file in a process of its own. Changed pages are
// written out between operations, as the write daemon would, and that time is not
// counted (the daemon writes in a process of its own). Waits for the database to grow
// are counted, and so are reads of blocks the pool does not hold: give it more pages to
// measure without them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_instance_create.h"
#include "platform/clock.h"
#include "bench/bench_installation.h"
#include "bench/bench_journal_daemon.h"
#include "tests/support/instance_holder.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "engine/runtime/session/rt_install_upcalls.h"
#include "engine/storage/shared/db_dynmem.h"
#include "tests/support/value_helpers.h"
#include "bench/bench_run_line.h"

namespace kovra {
namespace {

constexpr int32_t kDatabase = 0;

struct Key {
  uint8_t bytes[kMaxEncodedSubscript];
  int32_t length;
  uint16_t tag;
};

Key key_of(long i) {
  const StringStackMark mark;
  Key k;
  k.length = int32_t(rt_gbl_key_encode_subscript(k.bytes, rt_var_push_int(int32_t(i))));
  k.tag = rt_name_hash(k.bytes, size_t(k.length));
  return k;
}

int64_t g_flushing_ns = 0;

void keep_pages_clean() {
  BufferPool& pool = db_buf_pool_open();
  if (buf_changed_pages(pool) <= pool.count / 2) return;
  const int64_t start = platform_monotonic_ns();
  test::flush_dirty_pages();
  g_flushing_ns += platform_monotonic_ns() - start;
}

// The time of a step without the flushes in it.
struct StepClock {
  int64_t start = platform_monotonic_ns();
  int64_t flushing = g_flushing_ns;
  int64_t ns() const { return platform_monotonic_ns() - start - (g_flushing_ns - flushing); }
};

uint64_t root_of(std::string_view name, bool create) {
  uint64_t root = 0;
  return db_gds_find_root(name, kDatabase, &root, create) ? root : 0;
}

void report(const char* what, long nodes, const char* values, int64_t ns) {
  const double seconds = double(ns) / 1e9;
  std::printf("globals: %-5s %12.0f/s  (%ld nodes, %s values, %.3f s)\n", what, double(nodes) / seconds, nodes, values,
              seconds);
  std::fflush(stdout);
}

// The k-th of the numbers below n in a scrambled order: the multiplier is a prime above
// any n used here, so k -> k * p mod n visits each once.
long scrambled(long k, long n) { return long(uint64_t(k) * 2654435761ull % uint64_t(n)); }

int bench(std::string_view name, long nodes, size_t value_bytes, const char* values) {
  const std::string text(value_bytes, 'v');

  StepClock clock;
  for (long i = 0; i < nodes; ++i) {
    keep_pages_clean();
    const StringStackMark mark;
    const Key k = key_of(i);
    const CacheSection section(kGblTreePages);
    db_gbl_tree_set(name, k.bytes, kDatabase, root_of(name, true), 1, rt_var_push_bytes(text.size(), text.data()),
                    k.tag, false);
  }
  report("set", nodes, values, clock.ns());

  long found = 0;
  clock = StepClock();
  for (long n = 0; n < nodes; ++n) {
    const StringStackMark mark;
    const Key k = key_of(scrambled(n, nodes));
    const CacheSection section(kGblTreePages);
    found += db_gbl_tree_find(kDatabase, root_of(name, false), k.bytes, 1, k.tag) != nullptr;
  }
  report("get", nodes, values, clock.ns());

  long walked = 0;
  uint8_t at[kMaxEncodedSubscript] = {0};  // the empty subscript: from the start
  clock = StepClock();
  for (;;) {
    const CacheSection section(kGblTreePages);
    uint8_t next[kMaxEncodedSubscript];
    if (!db_gbl_tree_order_next(kDatabase, at, root_of(name, false), 1, next)) break;
    std::copy(next, next + 1 + next[0], at);
    ++walked;
  }
  report("order", walked, values, clock.ns());

  alignas(8) unsigned char record[sizeof(RefRecord)] = {};
  RefRecord& ref = *reinterpret_cast<RefRecord*>(record);
  ref.header = uint16_t(vk_ref);
  ref.ref_kind = rk_global;
  ref.count = 1;
  clock = StepClock();
  for (long i = 0; i < nodes; ++i) {
    keep_pages_clean();
    const StringStackMark mark;
    ref.nspace = rt_var_push_cstr("USER");
    ref.name = rt_var_push_bytes(name.size(), name.data());
    ref.subscripts[0] = rt_var_push_int(int32_t(i));
    kvr_global_kill(ref);
  }
  report("kill", nodes, values, clock.ns());

  bool left;
  {
    const CacheSection section(kGblTreePages);
    left = root_of(name, false) != 0;
  }
  if (found != nodes || walked != nodes || left) {
    std::fprintf(stderr, "^%.*s: %ld of %ld nodes found, %ld walked, %s after the KILLs\n", int(name.size()),
                 name.data(), found, nodes, walked, left ? "still there" : "gone");
    return 1;
  }
  return 0;
}

// The rows of the performance table through the interpreter, each a direct-mode line
// run once in this process (its compile left out): SET of ^L(1..nodes), a GET of each
// and a $ORDER walk over them.
int lines(long nodes) {
  dynmem_local_area_open();
  test::set_current_namespace("USER");
  const std::string count = std::to_string(nodes);
  const std::string rows[] = {"K ^L F i=1:1:" + count + " S ^L(i)=i", "S s=0 F i=1:1:" + count + " S s=s+^L(i)",
                              "S k=\"\",n=0 F  S k=$O(^L(k)) Q:k=\"\"  S n=n+1"};
  for (const std::string& row : rows) {
    const int64_t ns = bench_run_line(row);
    std::printf("globals: %-48s %12.0f/s  (%.1f ns each)\n", row.c_str(), double(nodes) * 1e9 / double(ns),
                double(ns) / double(nodes));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  const long nodes = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long pages = argc > 2 ? std::atol(argv[2]) : 4096;
  if (nodes < 10 || pages < 256) {
    std::fprintf(stderr, "usage: kovra_bench_globals [nodes, at least 10] [pool pages, at least 256]\n");
    return 2;
  }
  return bench_in_installation(kBenchLocalArea, [&] {
    test::StorageOptions options;
    options.pages = int32_t(pages);
    const test::InstanceHolder holder(options);
    const test::AttachedInstance attached;
    if (!attached.ok()) throw std::runtime_error("cannot attach to the instance");
    db_instance_set_start_phase(start_phase_running);
    const BenchJournalDaemon jd(KOVRA_JD_PATH);
    std::printf("globals: a pool of %ld pages, journal on (kovrajd writes the journal file)\n", pages);
    const test::FakeExpandDaemon expand;
    int rc = bench("B", nodes, 16, "16-byte");
    if (rc == 0) rc = bench("C", nodes / 10, 2048, "2 KB");
    if (rc == 0) rc = lines(nodes);
    return rc;
  });
}
