// A fixture for control flow: the variables fixture with routines compiled in memory
// into the process's routine store, in the current namespace or in "%SYS".
#pragma once

#include <string>
#include <vector>

#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_name_context.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/memory_routine_store.h"
#include "tests/support/routine_object_builder.h"
#include "tests/support/held_databases.h"

namespace kovra::test {

struct ControlTest : VariablesTest {
  void SetUp() override {
    VariablesTest::SetUp();
    // Opening the area settles the process's namespace, which routine() reads.
    dynmem_local_area_open();
  }

  void TearDown() override {
    test::memory_routine_store().clear();
    VariablesTest::TearDown();
  }

  // Compiles the lines and stores the routine in the current namespace.
  static void routine(const std::string& name, const std::vector<std::string>& lines) {
    const ProcessContext& context = rt_name_utils_context();
    const std::string nspace(context.namespace_name, context.namespace_length);
    test::memory_routine_store().put(nspace, name, build_routine_object(lines, name));
  }
  static void system_routine(const std::string& name, const std::vector<std::string>& lines) {
    test::memory_routine_store().put("%SYS", name, build_routine_object(lines, name));
  }

  // "KIND ,item," of the error the line raises, or "no error": for errors whose place
  // line is the raiser's own choice.
  std::string kind_of(const std::string& line) {
    const std::string text = failure(line);
    return text.substr(0, text.rfind(' '));
  }

  // The database table knows %SYS: the Z routines and "%" routines live there.
  const HeldDatabases databases{{"%SYS"}};
};

}  // namespace kovra::test
