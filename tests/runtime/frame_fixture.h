// A fixture for the tests of errors and stack frames: the ServerBlock made in this
// process from a kovra.ini with 16 frames and the default namespace USER, so the frames
// live in the ProcessContext; helpers to push frames with a place and read the texts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "tests/support/test_installation.h"
#include "tests/support/value_helpers.h"
#include "tests/support/engine_probes.h"

namespace kovra::test {

inline void set_name(CountedName& name, std::string_view text) {
  name.length = uint16_t(std::min(text.size(), sizeof name.bytes));
  if (name.length != 0) std::memcpy(name.bytes, text.data(), name.length);
}

inline std::string text_of(const Value* v) { return std::string(rt_var_string_view(v)); }

class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    rt_var_stack_reset();
    rt_error_state() = ErrorState{};
    write_home_file("kovra.ini", "[Server]\nInstallName=" + test_installation().instance +
                                     "\n[Process]\nFrameCount=16\nNamespace=user\n" + extra_process_settings());
    ASSERT_TRUE(test::take_instance_lock());
    ASSERT_NE(shm_get_server_block(), nullptr);
  }

  void TearDown() override {
    pop_all();
    rt_var_heap_free(rt_frame_at(0)->etrap);
    rt_frame_at(0)->etrap = nullptr;
    shm_server_block_close();
    shm_remove_instance_objects(test_installation().instance);
    shm_instance_lock_release();
    write_home_file("kovra.ini", "[Server]\nInstallName=" + test_installation().instance + "\n");
    rt_var_stack_reset();
  }

  // More lines of the [Process] section for a derived fixture.
  virtual std::string extra_process_settings() const { return {}; }

 public:
  // $ECODE empty and back at level 0, nothing kept for $STACK.
  static void pop_all() {
    rt_error_clear();
    while (rt_frame_level() > 0) rt_func_stack_pop();
  }

  // A new level of that kind at label+offset^routine, the routine in a namespace.
  static StackFrame* push(FrameKind kind, std::string_view label = {}, int offset = 0, std::string_view routine = {},
                          std::string_view nspace = {}) {
    StackFrame* frame = rt_func_stack_push();
    frame->kind = kind;
    set_name(frame->label, label);
    frame->line_offset = offset;
    set_name(frame->routine, routine);
    set_name(frame->nspace, nspace);
    return frame;
  }

  static const Value* str(std::string_view s) { return rt_var_push_bytes(s.size(), s.data()); }

  static std::string ecode() { return text_of(rt_error_get_ecode()); }
  static std::string zerror() { return text_of(rt_zerror_get()); }

  // $STACK(level) and $STACK(level,item) as texts.
  static std::string stack(int level) {
    return text_of(rt_var_string_of(rt_func_stack_get(rt_var_push_int(level), nullptr)));
  }
  static std::string stack(int level, std::string_view item) {
    return text_of(rt_func_stack_get(rt_var_push_int(level), str(item)));
  }
};

// Runs f, which must raise an M error; the exception is swallowed, the state kept.
template <class F>
void swallow(F&& f) {
  try {
    f();
    ADD_FAILURE() << "no M error";
  } catch (const mexception&) {
  }
}

}  // namespace kovra::test
