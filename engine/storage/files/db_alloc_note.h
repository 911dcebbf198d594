// The blocks a storage operation allocated and has not linked yet, noted in shared memory
// (one record for each stripe's section and one for mutex_cache's, StorageLocks), so that
// a process that ends between its allocations and its first change leaves none of them
// in use and unreachable. Whoever frees the section's lock from an owner that ended frees
// the noted blocks, unless the record says the owner had begun its changes: those blocks
// may be linked already, and freeing them could hand a linked block out again.
#pragma once

#include <cstdint>

namespace kovra {

// Notes a block about to be marked in use in its map; from db_alloc, under the
// allocation lock. Outside a section, or with the record full, nothing is noted (an
// owner that ends then leaves the block unreachable, never a linked block free).
void db_alloc_note_add(int32_t database, uint64_t block);
// Takes a block about to be marked free out of the record; from db_alloc, under the
// allocation lock, before the map changes (a clean-up never frees it a second time).
void db_alloc_note_remove(int32_t database, uint64_t block);
// Just before an operation that allocated blocks makes its first change: from then on
// its noted blocks are never freed by a clean-up.
void db_alloc_note_changing();
// The operation is complete (its new blocks are linked) or its section ends: the record
// is emptied.
void db_alloc_note_clear();
// Frees what every record of an owner that ended noted and clears the records: by the
// holder of mutex_cache that took it over from an owner that ended or freed stripes of
// owners that ended, so no other section runs. A record marked changing is cleared and
// its blocks left. Runs twice without harm: a block already free is skipped. Never
// raises.
void db_alloc_notes_settle() noexcept;

}  // namespace kovra
