// Probe commands for the buffer pool and block allocation: another process of a test
// storage instance that allocates, churns through pages, holds pins or flushes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_tree_stripes.h"
#include "engine/storage/files/db_struct.h"
#include "platform/file_io.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/event_waits.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// storage-alloc <database> <count>: allocates data blocks in one operation and prints
// block=<n> for each, or error=<kind> for the first that fails.
int storage_alloc(const char* database, const char* count) {
  try {
    const CacheSection section(4);
    for (int i = std::atoi(count); i > 0; --i) {
      BlockRef ref{std::atoi(database), 0, nullptr};
      db_alloc_block(ref, blk_data);
      say("block=" + std::to_string(ref.block));
    }
  } catch (const mexception& e) {
    say("error=" + std::string(rt_error_kind_name(e.kind)));
  }
  mutex_table_close();
  return 0;
}

// storage-churn <iterations> <seed>: operations of one to three blocks of the first MB,
// released unchanged, changed (only blocks 3 to 7, so that no flush is needed) or
// abandoned by an error that passes their guard.
int storage_churn(const char* iterations, const char* seed) {
  uint32_t state = uint32_t(std::atoi(seed)) * 2654435761u + 1;
  const auto next = [&](uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  for (int n = std::atoi(iterations); n > 0; --n) {
    try {
      const CacheSection section(3);
      BlockRef refs[3];
      const int32_t count = int32_t(1 + next(3));
      for (int32_t k = 0; k < count; ++k) refs[k] = BlockRef{0, next(128), nullptr};
      BlockRefGuard guard(refs, count);
      db_buf_ref_fetch(refs, count);
      const uint32_t ending = next(3);
      if (ending == 2) throw std::runtime_error("abandoned");
      bool changeable = true;
      for (int32_t k = 0; k < count; ++k) changeable = changeable && refs[k].block >= 3 && refs[k].block <= 7;
      guard.release(ending == 1 && changeable ? release_changed : release_unchanged);
    } catch (const std::runtime_error&) {
      // the guard dropped the pins
    }
  }
  mutex_table_close();
  say("done");
  return 0;
}

// storage-hold-pins <count>: fetches blocks 3, 4, ... inside an operation, says
// "ready" and waits to be killed with mutex_cache and the pins held.
int storage_hold_pins(const char* count) {
  const int32_t n = std::atoi(count);
  db_buf_enter(n);
  for (int32_t k = 0; k < n; ++k) db_buf_fetch(BlockRef{0, uint64_t(3 + k), nullptr});
  say("ready");
  for (;;) pause();
}

// storage-hold-stripe <root> <count>: enters a section under the stripe of the tree
// whose root is <root>, fetches blocks 3, 4, ... (<count> pins) and says "ready"; at a
// line on its standard input (or its end) it drops the pins, leaves and says
// "released". Says "not admitted" when the section is not admitted.
// storage-hold-stripe-shared <root> <count> <block>: the same with the stripe held
// shared and <block> of database 0 latched (`latched` non-null).
int storage_hold_stripe(const char* root, const char* count, const char* latched = nullptr) {
  const int32_t n = std::atoi(count);
  if (!db_buf_enter_tree(std::strtoull(root, nullptr, 10), n, latched != nullptr)) {
    say("not admitted");
    return 1;
  }
  if (latched) db_tree_latch_take(0, std::strtoull(latched, nullptr, 10));
  std::vector<BlockRef> refs;
  for (int32_t k = 0; k < n; ++k) refs.push_back(BlockRef{0, uint64_t(3 + k), nullptr});
  db_buf_ref_fetch(refs.data(), n);
  say("ready");
  char c = 0;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
  db_buf_unpin(n, refs.data());
  db_buf_leave();
  mutex_table_close();
  say("released");
  return 0;
}

// storage-hold-alloc-lock <root>: under the stripe of <root>, takes the allocation lock,
// pins MB map 0 as an allocation would, says "ready" and waits to be killed.
int storage_hold_alloc_lock(const char* root) {
  if (!db_buf_enter_tree(std::strtoull(root, nullptr, 10), 1)) {
    say("not admitted");
    return 1;
  }
  db_alloc_lock();
  db_buf_fetch(BlockRef{0, 0, nullptr});
  say("ready");
  for (;;) pause();
}

// Where storage-alloc-churn marks a block it holds: its process id and the number of
// its allocation.
constexpr size_t kOwnerAt = 4096;

// storage-alloc-churn <iterations> <root> <seed>: each iteration a section under the
// stripe of <root> (under mutex_cache when that is not admitted) that either allocates
// a data block, marking its page with this process and the allocation's number, or
// frees one of the up to six blocks it holds after checking that its page still
// carries its mark. At the end it frees the rest and says "done <allocations>"; a
// block it holds already handed to it again or a mark that changed says "bad <block>",
// an M error "error=<kind>".
int storage_alloc_churn(const char* iterations, const char* root, const char* seed) {
  uint32_t state = uint32_t(std::atoi(seed)) * 2654435761u + 1;
  const auto next = [&](uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  const uint64_t tree = std::strtoull(root, nullptr, 10);
  const uint64_t me = uint64_t(getpid()) << 32;
  struct Held {
    uint64_t block;
    uint64_t mark;
  };
  std::vector<Held> held;
  uint64_t allocated = 0;
  const auto free_one = [&](size_t at) {
    StorageSection section;
    if (!section.enter_tree(tree, 4)) section.enter(4);
    BlockRef ref{0, held[at].block, nullptr};
    db_buf_ref_fetch(ref);
    uint64_t mark = 0;
    std::memcpy(&mark, ref.page + kOwnerAt, sizeof mark);
    db_buf_release(&ref, 1, release_unchanged);
    if (mark != held[at].mark) return false;
    db_free_block(ref);
    held.erase(held.begin() + long(at));
    return true;
  };
  try {
    for (long n = std::atol(iterations); n > 0; --n) {
      if (!held.empty() && (held.size() == 6 || next(2) == 0)) {
        const size_t at = next(uint32_t(held.size()));
        if (!free_one(at)) {
          say("bad " + std::to_string(held[at].block));
          return 1;
        }
        continue;
      }
      StorageSection section;
      if (!section.enter_tree(tree, 4)) section.enter(4);
      BlockRef ref{0, 0, nullptr};
      db_alloc_block(ref, blk_data);
      if (std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.block == ref.block; })) {
        say("bad " + std::to_string(ref.block));
        return 1;
      }
      const uint64_t mark = me | ++allocated;
      db_buf_ref_fetch_new(ref);
      std::memcpy(ref.page + kOwnerAt, &mark, sizeof mark);
      db_buf_release(&ref, 1, release_changed);
      held.push_back(Held{ref.block, mark});
    }
    while (!held.empty()) {
      if (!free_one(held.size() - 1)) {
        say("bad " + std::to_string(held.back().block));
        return 1;
      }
    }
  } catch (const mexception& e) {
    say("error=" + std::string(rt_error_kind_name(e.kind)));
    return 1;
  }
  mutex_table_close();
  say("done " + std::to_string(allocated));
  return 0;
}

// Where the pool-sharing commands keep a block's test data in its page: the number of
// changes made to it, and 64 bytes repeating its low byte.
constexpr size_t kCountAt = 4096;
constexpr size_t kPatternAt = kCountAt + 8;
constexpr size_t kPatternBytes = 64;

uint64_t page_count(const uint8_t* page) {
  uint64_t count = 0;
  std::memcpy(&count, page + kCountAt, sizeof count);
  return count;
}

// Writes the page of a block this process alone changes to its data file and marks it
// clean, as the write daemon would, so that it can be evicted and read back.
void write_back(uint64_t block) {
  BlockRef ref{0, block, nullptr};
  db_buf_ref_fetch(ref);
  uint64_t offset = 0;
  const int fd = db_config_block_file(0, block, offset);
  int error = 0;
  if (!platform_file_write_at(fd, offset, ref.page, kBlockSize, error)) throw std::runtime_error("write back");
  db_buf_mark_clean(db_buf_lookup(ref));
  db_buf_unpin(1, &ref);
}

// storage-pool-own <iterations> <seed> <first> <count> <shared first> <shared count>:
// uses the pool without mutex_cache, as sections of the lock split will. Blocks first ..
// first+count-1 are this process's own: each iteration fetches one or two of them and
// maybe one of the shared blocks (never changed, each holding its own number at
// kCountAt), checks every page it got, then either counts a change into each own page
// and releases them changed or releases them unchanged, and now and then writes its
// changed pages back. Says "bad <what>" at the first page that is not what it must be,
// else "done" and "<block>=<count>" for each own block.
int storage_pool_own(char** argv) {
  uint32_t state = uint32_t(std::atoi(argv[1])) * 2654435761u + 1;
  const auto next = [&](uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  const long iterations = std::atol(argv[0]);
  const uint64_t first = uint64_t(std::atoll(argv[2]));
  const uint32_t count = uint32_t(std::atoi(argv[3]));
  const uint64_t shared_first = uint64_t(std::atoll(argv[4]));
  const uint32_t shared_count = uint32_t(std::atoi(argv[5]));
  BufferPool& pool = db_buf_pool_open();
  std::vector<uint64_t> counts(count, 0);
  for (uint32_t k = 0; k < count; ++k) {
    BlockRef ref{0, first + k, nullptr};
    db_buf_ref_fetch(ref);
    counts[k] = page_count(ref.page);
    db_buf_unpin(1, &ref);
  }
  for (long n = 0; n < iterations; ++n) {
    BlockRef own[2];
    const uint32_t a = next(count), b = (a + 1 + next(count - 1)) % count;
    const int32_t owned = 1 + int32_t(next(2));
    own[0] = BlockRef{0, first + a, nullptr};
    own[1] = BlockRef{0, first + b, nullptr};
    BlockRef shared{0, shared_first + next(shared_count), nullptr};
    const bool with_shared = next(3) != 0;
    db_buf_ref_fetch(own, owned);
    if (with_shared) db_buf_ref_fetch(shared);
    const bool keep = next(2) == 0;
    for (int32_t k = 0; k < owned; ++k) {
      uint8_t* page = own[k].page;
      uint64_t& counted = counts[size_t(own[k].block - first)];
      bool sound = page_count(page) == counted;
      for (size_t at = 0; at < kPatternBytes && counted > 0; ++at)
        sound = sound && page[kPatternAt + at] == uint8_t(counted);
      if (!sound) {
        say("bad own block " + std::to_string(own[k].block));
        return 1;
      }
      if (!keep) continue;
      ++counted;
      std::memcpy(page + kCountAt, &counted, sizeof counted);
      std::memset(page + kPatternAt, uint8_t(counted), kPatternBytes);
    }
    if (with_shared) {
      const int32_t index = db_buf_lookup(shared);
      if (index < 0 || shared.page != buf_page(pool, index) || pool.descriptors[index].block != shared.block ||
          page_count(shared.page) != shared.block) {
        say("bad shared block " + std::to_string(shared.block));
        return 1;
      }
      db_buf_release(&shared, 1, release_unchanged);
    }
    db_buf_release(own, owned, keep ? release_changed : release_unchanged);
    if (next(2) != 0) continue;
    for (uint32_t k = 0; k < count; ++k) {
      const int32_t i = db_buf_lookup(BlockRef{0, first + k, nullptr});
      if (i >= 0 && pool.descriptors[i].dirty != buf_clean) write_back(first + k);
    }
  }
  say("done");
  for (uint32_t k = 0; k < count; ++k) say(std::to_string(first + k) + "=" + std::to_string(counts[k]));
  mutex_table_close();
  return 0;
}

// storage-hold-pool-lock <spoil>: takes the pool lock, leaves one of its lists half
// changed as a process killed in the middle would, says "ready" and waits to be killed.
// Spoils: "free-list" (the free list's head taken off, its links left), "claim" (a
// clean page claimed off its chain, the hashed count not yet lowered), "dirty-list"
// (a dirty list entry counted, not written).
int storage_hold_pool_lock(const std::string& spoil) {
  BufferPool& p = db_buf_pool_open();
  db_buf_lock(p);
  if (spoil == "free-list") {
    p.hash->free_head = p.descriptors[p.hash->free_head].next;
  } else if (spoil == "claim") {
    const int32_t i = db_buf_lookup(BlockRef{0, 3, nullptr});
    if (i < 0) throw std::runtime_error("block 3 not in the pool");
    p.descriptors[i].pins = kBufPinsTaken;
    p.hash->heads[3] = p.descriptors[i].next;
  } else if (spoil == "dirty-list") {
    ++buf_dirty_count(p);
  } else {
    throw std::runtime_error("unknown spoil");
  }
  say("ready");
  for (;;) pause();
}

// storage-write-daemon: says "ready", then answers every flush request and wake-up by
// writing the dirty pages, until killed.
int storage_write_daemon() {
  say("ready");
  for (;;) {
    if (test::event_wait_single(ev_wd_flush, ev_wd_wake) < 0) continue;
    test::flush_dirty_pages();
    rt_event_raise(ev_wd_done);
  }
}

}  // namespace

int probe_storage_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command.rfind("storage-", 0) != 0) return kProbeUnknownCommand;
  if (!test::storage_attach()) {
    say("not up");
    return 1;
  }
  if (command == "storage-alloc" && argc == 4) return storage_alloc(argv[2], argv[3]);
  if (command == "storage-churn" && argc == 4) return storage_churn(argv[2], argv[3]);
  if (command == "storage-hold-pins" && argc == 3) return storage_hold_pins(argv[2]);
  if (command == "storage-write-daemon") return storage_write_daemon();
  if (command == "storage-pool-own" && argc == 8) return storage_pool_own(argv + 2);
  if (command == "storage-hold-pool-lock" && argc == 3) return storage_hold_pool_lock(argv[2]);
  if (command == "storage-hold-stripe" && argc == 4) return storage_hold_stripe(argv[2], argv[3]);
  if (command == "storage-hold-stripe-shared" && argc == 5)
    return storage_hold_stripe(argv[2], argv[3], argv[4]);
  if (command == "storage-hold-alloc-lock" && argc == 3) return storage_hold_alloc_lock(argv[2]);
  if (command == "storage-alloc-churn" && argc == 5) return storage_alloc_churn(argv[2], argv[3], argv[4]);
  return kProbeUnknownCommand;
}

}  // namespace kovra
