/*
 * Puts wrappers in front of the process's file calls that count what passes through and fail once
 * a limit is reached. Each kind of fault keeps one process-wide state: its limits, its count and
 * the calls installed before, to which the wrappers pass on. A holder's constructor resets that
 * state, then InstalledSource installs the wrappers and later restores the earlier calls. A write
 * and a read fault can be held together, since each keeps the other's entries from the calls it
 * found.
 */
#include "tests/support/file_faults.h"

#include <algorithm>
#include <mutex>

namespace kovra::test {

namespace {

// One fault of each kind at a time; the daemon threads of a test write through it too.
struct WriteFaultState {
  std::mutex lock;
  FileWriteFault fault;
  int64_t written = 0;  // bytes written since the fault was installed
  FileCalls passed{};   // the calls installed before it
};

WriteFaultState& write_state() {
  static WriteFaultState state;
  return state;
}

int64_t faulty_write_once(int fd, uint64_t position, const uint8_t* bytes, size_t count, int& error) {
  WriteFaultState& state = write_state();
  // Held over the write itself, so that two threads cannot both spend the same remaining bytes.
  std::lock_guard guard(state.lock);
  if (state.fault.chunk > 0) count = std::min(count, state.fault.chunk);
  if (state.fault.fail_after >= 0) {
    const int64_t left = state.fault.fail_after - state.written;
    if (left <= 0) {
      error = state.fault.error;
      return -1;
    }
    // With fail_after 10 and chunk 4, large writes transfer 4, 4 and 2 bytes, and the next one
    // fails.
    count = std::min<size_t>(count, size_t(left));
  }
  const int64_t done = state.passed.write_once(fd, position, bytes, count, error);
  if (done > 0) state.written += done;
  return done;
}

bool faulty_sync(int fd, int& error) {
  WriteFaultState& state = write_state();
  {
    std::lock_guard guard(state.lock);
    if (state.fault.syncs) {
      error = state.fault.error;
      return false;
    }
  }
  return state.passed.sync(fd, error);
}

FileCalls with_write_fault(const FileWriteFault& fault) {
  WriteFaultState& state = write_state();
  std::lock_guard guard(state.lock);
  state.fault = fault;
  state.written = 0;
  state.passed = platform_file_calls();
  return {faulty_write_once, state.passed.read, faulty_sync};
}

struct ReadFaultState {
  std::mutex lock;
  FileReadFault fault;
  int64_t reads = 0;  // reads since the fault was installed
  FileCalls passed{};
};

ReadFaultState& read_state() {
  static ReadFaultState state;
  return state;
}

bool faulty_read(int fd, uint64_t position, void* buffer, size_t bytes, int& error) {
  ReadFaultState& state = read_state();
  {
    std::lock_guard guard(state.lock);
    // With fail_after 2 the count is 0 and 1 for the reads that pass and 2 for the first that
    // fails; the default 0 fails the first read.
    if (state.reads++ >= state.fault.fail_after) {
      error = state.fault.error;
      return false;
    }
  }
  return state.passed.read(fd, position, buffer, bytes, error);
}

FileCalls with_read_fault(const FileReadFault& fault) {
  ReadFaultState& state = read_state();
  std::lock_guard guard(state.lock);
  state.fault = fault;
  state.reads = 0;
  state.passed = platform_file_calls();
  return {state.passed.write_once, faulty_read, state.passed.sync};
}

}  // namespace

HeldWriteFault::HeldWriteFault(const FileWriteFault& fault)
    : calls_(platform_file_calls(), with_write_fault(fault)) {}

HeldReadFault::HeldReadFault(const FileReadFault& fault)
    : calls_(platform_file_calls(), with_read_fault(fault)) {}

}  // namespace kovra::test
