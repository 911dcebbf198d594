// The instance-wide transaction ids, made from the ServerBlock's counter under
// mutex_tsn: the engine's transactions and the journal daemon's file ids take them.
#pragma once

#include <cstdint>

namespace kovra {

// A new TransactionId: the second in the high word, a counter within it in the low
// word; always above every id made before in this instance.
int64_t rt_transact_new_id();
// The generator's step for a clock reading `now` (seconds since 1970, low 32 bits):
// a later second (unsigned) starts its counter at 0, else the counter goes on (into the
// next second once it would reach 0x7FFFFFFD). Gives the new id.
int64_t rt_transact_id_step(uint32_t& second, uint32_t& counter, uint32_t now);

}  // namespace kovra
