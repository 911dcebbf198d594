// A fixture for interpreter tests: the ServerBlock made in this process (so the frames
// live in the ProcessContext), a recording principal device, and one compile context
// and ExecContext. Lines are compiled by the real compiler and run in mode 1; hand-made
// tapes run as they stand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/compiler/kvr_parser_line.h"
#include "engine/devices/rt_dev.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/core/rt_stack.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "tests/compiler/tape_bytes.h"
#include "tests/support/recording_device.h"
#include "tests/support/test_installation.h"
#include "tests/support/engine_probes.h"

namespace kovra::test {

// What one run left behind.
struct Outcome {
  std::string written;  // the device's transcript of this run
  std::string error;    // the mnemonic of the error that left the run; empty when none
  bool halted = false;  // HALT ended it
};

struct InterpreterTest : testing::Test {
  void SetUp() override {
    rt_var_stack_reset();
    rt_stack_set_depth(0);
    rt_error_state() = ErrorState{};
    write_home_file("kovra.ini", "[Server]\nInstallName=" + test_installation().instance +
                                     "\n[Process]\nFrameCount=16\nNamespace=user\n" + extra_process_settings());
    ASSERT_TRUE(test::take_instance_lock());
    ASSERT_NE(shm_get_server_block(), nullptr);
    device.make_principal();
    kvr_runtime_util_init_context(*exec, parser.get(), &marks);
  }

  void TearDown() override {
    rt_error_clear();
    while (rt_frame_level() > 0) rt_func_stack_pop();
    shm_server_block_close();
    shm_remove_instance_objects(test_installation().instance);
    shm_instance_lock_release();
    write_home_file("kovra.ini", "[Server]\nInstallName=" + test_installation().instance + "\n");
    rt_var_stack_reset();
  }

  // More lines for the [Process] section of the instance's kovra.ini.
  virtual std::string extra_process_settings() const { return {}; }

  // Compiles the line and runs it; the source text goes with the run.
  Outcome run(const std::string& line, int mode = em_new_run) {
    const StringStackMark mark;
    const Value* source = rt_var_push_bytes(line.size(), line.data());
    kvr_parser_init(*parser);
    kvr_parser_compile_line_text(source, *parser);
    return execute(mode, source);
  }

  // Runs the bytes as the compiled line.
  Outcome run_tape(const Bytes& code, int mode = em_new_run) {
    kvr_parser_init(*parser);
    std::copy(code.begin(), code.end(), parser->line.data);
    parser->line.length = int32_t(code.size());
    return execute(mode, nullptr);
  }

  Outcome execute(int mode, const Value* entry_text) {
    device.items.clear();
    Outcome outcome;
    try {
      kvr_runtime_execute(*exec, mode, entry_text);
    } catch (const mexception& e) {
      outcome.error = rt_error_kind_name(e.kind);
    } catch (const Termination&) {
      outcome.halted = true;
    }
    outcome.written = device.transcript();
    return outcome;
  }

  // The output of a line that must run without an error.
  std::string written(const std::string& line) {
    const Outcome outcome = run(line);
    EXPECT_EQ(outcome.error, "") << line;
    return outcome.written;
  }

  static std::string ecode() { return rt_error_state().ecode; }
  static std::string zerror() { return rt_error_state().zerror; }

  RecordingDevice device;
  ParserContextPtr parser = kvr_parser_new_context();
  std::unique_ptr<ExecContext> exec = std::make_unique<ExecContext>();
  StackMarks marks{};
};

}  // namespace kovra::test
