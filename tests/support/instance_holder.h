// The test instance in a second process: kovra_test_instance creates every shared
// object of the instance from this test process's installation (KOVRA_HOME, kovra.ini,
// a kovradb.ini written here), holds the instance lock, marks the instance as starting
// (so an engine -init run is accepted) and tears everything down when it is stopped.
// Daemons and engine runs started by a test attach to it as they would to the service.
// The program is instance_holder.cpp; this control side is instance_holder_control.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/process.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/waits.h"

namespace kovra::test {

class InstanceHolder {
 public:
  // Writes kovradb.ini and the data files as TestStorageInstance does, starts the
  // holder and waits until it prints "ready". Throws std::runtime_error (with what
  // the holder printed) when it does not come up.
  explicit InstanceHolder(const StorageOptions& options = {});
  InstanceHolder(const InstanceHolder&) = delete;
  InstanceHolder& operator=(const InstanceHolder&) = delete;
  // Stops it (as stop()) when it still runs.
  ~InstanceHolder();

  pid_t pid() const { return pid_; }
  // Closes the holder's standard input: it tears the instance down and exits 0.
  ChildExit stop(int64_t timeout_ms = kHangMs);
  // SIGTERM: the same orderly teardown.
  ChildExit terminate(int64_t timeout_ms = kHangMs);
  // SIGKILL: the instance's objects stay behind, as after a crashed service.
  ChildExit kill();

 private:
  ChildExit finish(int64_t timeout_ms);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
};

}  // namespace kovra::test
