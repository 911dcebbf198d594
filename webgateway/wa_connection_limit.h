// The machine-wide connection limit of one gateway program file: at most ConnectLimit
// runs of it are connected at once. Its semaphore's key is the 32-bit FNV-1a hash of the
// program's full path (two paths whose hashes collide share one limit); the semaphore
// set outlives the runs and keeps the limit, which each run sets to the ConnectLimit it
// read: a changed one counts from the next run on.
#pragma once

#include <cstdint>
#include <string_view>

#include "webgateway/wa_settings.h"

namespace kovra {

// The semaphore key of a program path: its FNV-1a hash, never 0 (the private key).
uint32_t connection_limit_key(std::string_view program_path);
// ConnectWait of section "::" in seconds: 60 when absent or below 1.
long connection_wait_seconds(const KwaSettings& settings);

// A slot of the limit, given back when the holder ends (or the process dies).
class ConnectionSlot {
 public:
  enum class Outcome { unlimited, taken, timed_out };

  ConnectionSlot() = default;
  ~ConnectionSlot() { Release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // ConnectLimit of section "::": below 1 (or not a number) there is no limit; a
  // semaphore that cannot be made or opened runs the request without one as well.
  // Otherwise waits at most ConnectWait seconds for a slot.
  Outcome Take(const KwaSettings& settings, std::string_view program_path);
  void Release();

 private:
  int id_ = -1;
};

}  // namespace kovra
