/*
 * Steps the second and counter stored in the ServerBlock under mutex_tsn and packs them into one
 * id.
 */
#include "engine/storage/shared/db_transact_id.h"

#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/clock.h"

namespace kovra {

namespace {

constexpr uint32_t kCounterEnd = 0x7FFFFFFD;

}  // namespace

// A clock that stands still or goes back keeps the stored second: from second 100, counter 4, a
// `now` of 99 gives 100 and 5.
int64_t rt_transact_id_step(uint32_t& second, uint32_t& counter, uint32_t now) {
  // Seconds compare unsigned: the low 32 bits of the clock pass 2^31 in 2038.
  if (now > second) {
    second = now;
    counter = 0;
  } else if (++counter == kCounterEnd) {
    // The stored second may now run ahead of the clock; the counter carries on until the clock
    // passes it.
    ++second;
    counter = 0;
  }
  return int64_t(uint64_t(second) << 32 | counter);
}

int64_t rt_transact_new_id() {
  ServerBlock* block = shm_server_block_held();
  const uint32_t now = uint32_t(uint64_t(platform_wall_ms() / 1000));
  mutex_acquire(mutex_tsn);
  uint32_t second = uint32_t(block->tsn_second);
  uint32_t counter = uint32_t(block->tsn_counter);
  const int64_t id = rt_transact_id_step(second, counter, now);
  block->tsn_second = int32_t(second);
  block->tsn_counter = int32_t(counter);
  mutex_release(mutex_tsn);
  return id;
}

}  // namespace kovra
