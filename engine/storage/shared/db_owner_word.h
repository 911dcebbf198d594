// A word of the ServerBlock that names the process holding something (0: nobody), taken
// and given up by compare-exchange, so that two holders never overwrite each other.
#pragma once

#include <atomic>
#include <cstdint>

namespace kovra {

// Claims the word for this process: while another live process holds it, waits with the
// safe point and the Ctrl-C check every SpinTimeout; a dead holder's word is taken over;
// a word this process holds already stays its own.
void db_owner_word_claim(std::atomic_ref<int32_t> word);
// Waits while another live process holds the word (the same checks); a dead holder's
// word is cleared.
void db_owner_word_wait(std::atomic_ref<int32_t> word);
// Clears the word when `holder` holds it.
void db_owner_word_clear(std::atomic_ref<int32_t> word, int32_t holder);

}  // namespace kovra
