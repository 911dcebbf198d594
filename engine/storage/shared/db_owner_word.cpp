#include "engine/storage/shared/db_owner_word.h"

#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_proc_control.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

// One look at the word: true when it is free for this process (or made so by taking
// over or clearing a dead holder's), with `claim` taking it as well.
bool settled(std::atomic_ref<int32_t> word, int32_t self, bool claim) {
  int32_t holder = word.load();
  if (holder == self) return true;
  if (holder != 0 && rt_proc_alive(holder)) return false;
  if (!claim) return holder == 0 || word.compare_exchange_strong(holder, 0);
  return word.compare_exchange_strong(holder, self);
}

void wait_until(std::atomic_ref<int32_t> word, bool claim) {
  const int32_t self = platform_process_id();
  while (!settled(word, self, claim)) {
    db_wait_checks();
    platform_sleep_ms(settings_spin_timeout());
  }
}

}  // namespace

void db_owner_word_claim(std::atomic_ref<int32_t> word) { wait_until(word, true); }

void db_owner_word_wait(std::atomic_ref<int32_t> word) { wait_until(word, false); }

void db_owner_word_clear(std::atomic_ref<int32_t> word, int32_t holder) {
  if (holder != 0) word.compare_exchange_strong(holder, 0);
}

}  // namespace kovra
