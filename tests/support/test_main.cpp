#include <gtest/gtest.h>

#include "engine/devices/rt_dev_timed.h"
#include "engine/functions/rt_func_view_rou.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "tests/support/test_installation.h"

int main(int argc, char** argv) {
  kovra::rt_error_frames_install();
  testing::InitGoogleTest(&argc, argv);
  // The runtime's calls from the layers below it, as the engine installs them.
  kovra::rt_dev_set_test.install(kovra::kvr_f_test_set);
  kovra::rt_func_view_compile_routine.install(kovra::rt_compile_routine);
  // The installation must exist before any code under test reads KOVRA_HOME.
  kovra::test::test_installation();
  const int rc = RUN_ALL_TESTS();
  kovra::test::test_installation_remove();
  return rc;
}
