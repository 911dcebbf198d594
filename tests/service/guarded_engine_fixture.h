// Engines run against a test instance whose event listener guards them, as under the
// service: each engine registers with it, and it runs the clean-up of one that dies.
#pragma once

#include <gtest/gtest.h>

#include "service/svc_events.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/svc_fixture.h"

namespace kovra::test {

struct GuardedEngineTest : EngineTest {
  void SetUp() override {
    svc_install_programs();
    EngineTest::SetUp();
    ASSERT_TRUE(svc_events_start());
  }
  void TearDown() override {
    svc_events_stop();
    EngineTest::TearDown();
  }
};

}  // namespace kovra::test
