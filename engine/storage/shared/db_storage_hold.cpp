/*
 * Applies the owner-word operations to the ServerBlock's storage_hold word, through which
 * processes see who has the hold. Without a ServerBlock the calls do nothing and the holder reads
 * as 0.
 */
#include "engine/storage/shared/db_storage_hold.h"

#include <atomic>

#include "engine/storage/shared/db_owner_word.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/process.h"

namespace kovra {

namespace {

std::atomic_ref<int32_t> hold_word(ServerBlock& block) { return std::atomic_ref(block.storage_hold); }

}  // namespace

void db_storage_hold_take() {
  if (ServerBlock* block = shm_server_block_held()) db_owner_word_claim(hold_word(*block));
}

void db_storage_hold_release() { db_storage_hold_lift(platform_process_id()); }

void db_storage_hold_lift(int32_t holder) {
  if (ServerBlock* block = shm_server_block_held()) db_owner_word_clear(hold_word(*block), holder);
}

int32_t db_storage_holder() {
  ServerBlock* block = shm_server_block_held();
  return block ? hold_word(*block).load() : 0;
}

void db_storage_hold_wait() {
  ServerBlock* block = shm_server_block_held();
  // The load comes first so that an entry with no holder skips the wait call.
  if (block && hold_word(*block).load() != 0) db_owner_word_wait(hold_word(*block));
}

}  // namespace kovra
