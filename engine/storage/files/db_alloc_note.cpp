#include "engine/storage/files/db_alloc_note.h"

#include <atomic>

#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_tree_stripes.h"

namespace kovra {

namespace {

// The record of this thread's section: its stripe's, or mutex_cache's; null outside a
// section.
AllocNote* own_note() {
  if (db_buf_section_depth() == 0) return nullptr;
  const int32_t stripe = db_buf_section_stripe();
  return &mutex_storage_locks()->alloc_notes[stripe >= 0 ? stripe : kTreeStripes];
}

std::atomic_ref<int32_t> count_of(AllocNote& note) { return std::atomic_ref<int32_t>(note.count); }
std::atomic_ref<int32_t> changing_of(AllocNote& note) { return std::atomic_ref<int32_t>(note.changing); }

// Emptied before the mark goes: a clean-up that sees the mark gone sees the record empty,
// and one that still sees it frees nothing.
// invariant A2: the count first, then the mark.
void clear(AllocNote& note) {
  count_of(note).store(0, std::memory_order_release);
  changing_of(note).store(0, std::memory_order_release);
}

bool in_use(int32_t database, uint64_t block) {
  BlockRef mb{database, db_mb_map_of(block), nullptr};
  db_buf_ref_fetch(mb);
  const bool used = db_map_entry(mb.page, size_t(block % kBlocksPerMb))[0] != blk_free;
  db_buf_release(&mb, 1, release_unchanged);
  return used;
}

// Frees the record's blocks from the last, each taken off the count once it is free, so
// a clean-up that ends midway leaves the rest noted for the next, which skips a block it
// finds free (no section allocates meanwhile).
// invariant A3: not changing: freed from the last; changing: emptied, the blocks left.
void settle(int32_t index, AllocNote& note) {
  const int32_t count = count_of(note).load(std::memory_order_acquire);
  if (count == 0 && changing_of(note).load(std::memory_order_acquire) == 0) return;
  if (changing_of(note).load(std::memory_order_acquire) != 0) {
    if (count > 0)
      log_write_line("Section %d of an ended process had begun its changes: its %d new blocks are left in use",
                     int(index), int(count));
    clear(note);
    return;
  }
  int32_t freed = 0;
  for (int32_t k = count - 1; k >= 0; --k) {
    const int32_t database = note.databases[k];
    const uint64_t block = note.blocks[k];
    if (in_use(database, block)) {
      db_free_block(BlockRef{database, block, nullptr});
      ++freed;
    }
    count_of(note).store(k, std::memory_order_release);
  }
  log_write_line("Section %d of an ended process: %d blocks it had allocated and not linked freed", int(index),
                 int(freed));
}

}  // namespace

// invariant A1: written by the section's holder alone, under the allocation lock.
void db_alloc_note_add(int32_t database, uint64_t block) {
  AllocNote* note = own_note();
  if (!note) return;
  const int32_t count = count_of(*note).load(std::memory_order_relaxed);
  if (count == kAllocNoteBlocks) return;
  note->databases[count] = database;
  note->blocks[count] = block;
  count_of(*note).store(count + 1, std::memory_order_release);
}

void db_alloc_note_remove(int32_t database, uint64_t block) {
  AllocNote* note = own_note();
  if (!note) return;
  const int32_t count = count_of(*note).load(std::memory_order_relaxed);
  for (int32_t k = 0; k < count; ++k) {
    if (note->blocks[k] != block || note->databases[k] != database) continue;
    // The last entry takes its place; an end in between leaves the block unnoted, so at
    // worst unreachable, never freed twice.
    note->databases[k] = note->databases[count - 1];
    note->blocks[k] = note->blocks[count - 1];
    count_of(*note).store(count - 1, std::memory_order_release);
    return;
  }
}

void db_alloc_note_changing() {
  AllocNote* note = own_note();
  if (!note) return;
  changing_of(*note).store(1, std::memory_order_relaxed);
  // invariant A2.
  // The mark is stored before any byte of the first change.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void db_alloc_note_clear() {
  AllocNote* note = own_note();
  if (!note) return;
  if (count_of(*note).load(std::memory_order_relaxed) != 0 || changing_of(*note).load(std::memory_order_relaxed) != 0)
    clear(*note);
}

// invariant A3: under the allocation lock, mutex_cache and every stripe held.
void db_alloc_notes_settle() noexcept {
  StorageLocks& locks = *mutex_storage_locks();
  try {
    const AllocLockGuard maps;
    for (int32_t index = 0; index <= kTreeStripes; ++index) settle(index, locks.alloc_notes[index]);
  } catch (const std::exception&) {
    // Logged where it was raised; what is still noted is settled by the next clean-up.
  }
}

}  // namespace kovra
