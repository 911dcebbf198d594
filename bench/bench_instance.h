// A private instance for benchmarks that need the process's ServerBlock and local area,
// made like a test process's; it is removed again when the body returns.
#pragma once

#include <cstdio>
#include <functional>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "tests/support/test_installation.h"
#include "tests/support/engine_probes.h"

namespace kovra {

// Runs the body in the instance; an M error that leaves it is printed. Its exit code.
inline int bench_in_private_instance(const std::function<int()>& body) {
  const test::TestInstallation& home = test::test_installation();
  test::write_home_file("kovra.ini", "[Server]\nInstallName=" + home.instance + "\n[Process]\nStorage=64\n");
  if (!test::take_instance_lock() || shm_get_server_block() == nullptr) {
    std::fprintf(stderr, "cannot make the private instance\n");
    return 1;
  }
  int rc = 1;
  try {
    rc = body();
  } catch (const mexception&) {
    std::fprintf(stderr, "M error: %s\n", rt_error_state().zerror.c_str());
  }
  shm_server_block_close();
  shm_instance_lock_release();
  test::test_installation_remove();
  return rc;
}

}  // namespace kovra
