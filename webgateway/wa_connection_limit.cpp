/*
 * Makes a request wait for one of a configured number of slots, and gives the slot back
 * afterwards. Processes started from the same program path reach the same key. When no limit is
 * set, or it cannot be opened or taken, the request goes ahead as unlimited.
 */
#include "webgateway/wa_connection_limit.h"

#include <algorithm>

#include "platform/counting_limit.h"

namespace kovra {

// A 32-bit FNV-1a hash of the path's bytes; a result of 0 is replaced by 1, so the key is never 0.
uint32_t connection_limit_key(std::string_view program_path) {
  uint32_t hash = 2166136261u;
  for (const char c : program_path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

long connection_wait_seconds(const KwaSettings& settings) {
  const std::string value = settings.ReadString("::", "ConnectWait");
  const long seconds = settings_text_to_long(value);
  // "5" gives 5; an empty, zero or negative setting gives 60.
  return value.empty() || seconds < 1 ? 60 : seconds;
}

ConnectionSlot::Outcome ConnectionSlot::Take(const KwaSettings& settings, std::string_view program_path) {
  const long limit = settings_text_to_long(settings.ReadString("::", "ConnectLimit"));
  if (limit < 1) return Outcome::unlimited;
  const int64_t wait_ms = int64_t(connection_wait_seconds(settings)) * 1000;
  int error = 0;
  // Capped before the narrowing to int: 100000 becomes 32767.
  const int id = platform_limit_open(connection_limit_key(program_path), int(std::min(limit, 32767L)), wait_ms, error);
  if (id < 0) return Outcome::unlimited;
  switch (platform_limit_take(id, wait_ms, error)) {
    case LimitTake::taken:
      // Kept only for a taken slot, so Release does nothing after the other outcomes.
      id_ = id;
      return Outcome::taken;
    case LimitTake::timed_out:
      return Outcome::timed_out;
    case LimitTake::failed:
      break;
  }
  return Outcome::unlimited;
}

void ConnectionSlot::Release() {
  if (id_ < 0) return;
  platform_limit_give(id_);
  // Makes a second Release harmless to the count.
  id_ = -1;
}

}  // namespace kovra
