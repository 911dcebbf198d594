// File faults for the tests: while a holder lives, the process's file writes (and syncs)
// or reads go through calls that fail them after a count or make writes come short;
// the calls that were installed before are put back when it ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_io.h"
#include "tests/support/installed_source.h"

namespace kovra::test {

// `fail_after` bytes are still written, then every write fails with `error` (negative:
// none fails); a non-zero `chunk` makes each system write transfer at most that many
// bytes, as a short write would.
struct FileWriteFault {
  int64_t fail_after = -1;
  int error = 5;  // EIO
  size_t chunk = 0;
  bool syncs = false;  // every platform_file_sync fails with `error` too
};

// `fail_after` reads (platform_file_read_at) still succeed, then every read fails with
// `error`.
struct FileReadFault {
  int64_t fail_after = 0;
  int error = 5;  // EIO
};

class HeldWriteFault {
 public:
  explicit HeldWriteFault(const FileWriteFault& fault);

 private:
  InstalledSource<FileCalls> calls_;
};

class HeldReadFault {
 public:
  explicit HeldReadFault(const FileReadFault& fault);

 private:
  InstalledSource<FileCalls> calls_;
};

// The body's result, the body run while the fault is held.
template <typename Body>
auto with_write_fault(const FileWriteFault& fault, Body body) {
  const HeldWriteFault held(fault);
  return body();
}
template <typename Body>
auto with_read_fault(const FileReadFault& fault, Body body) {
  const HeldReadFault held(fault);
  return body();
}

}  // namespace kovra::test
