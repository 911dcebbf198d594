// Local-variable tests: the frames of FrameTest in the ProcessContext, references made
// from their text the way the interpreter gets them (canonic subscripts are numbers),
// the kvr_local operations as tagged texts, and the state of the local-variable area.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/vars/kvr_local.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_dynmem.h"
#include "tests/runtime/frame_fixture.h"
#include "tests/support/dynmem_check.h"
#include "tests/support/recording_device.h"
#include "tests/support/value_helpers.h"

namespace kovra::test {

// Names for the exclusive forms, kept alive with their list.
struct Names {
  std::vector<const Value*> values;
  ExclusionList list() const { return {values.data(), int(values.size())}; }
};

class LocalTest : public FrameTest {
 public:
  // x, x(1,"a"), x(1,""): a quoted canonic number becomes that number, "01" stays a string.
  static RefRecord& ref(std::string_view text) { return *rt_var_ref(rt_linear_parse_ref(str(text))); }

  // Values are tagged as test::make takes them: "i:5", "d:1.5", "s:abc" or plain text.
  static void set(std::string_view text, const std::string& value) { kvr_local_set(ref(text), make(value)); }
  static std::string get(std::string_view text) { return show(kvr_local_get(ref(text))); }
  // The value, or "undefined".
  static std::string value(std::string_view text) {
    const Value* v = kvr_local_get_defined(ref(text), true);
    return v ? show(v) : "undefined";
  }
  static int data(std::string_view text) { return rt_var_int32(kvr_local_data(ref(text))); }
  static std::string order(std::string_view text, int direction = 1) {
    return show(kvr_local_order(ref(text), rt_var_push_int(direction)));
  }
  static std::string query(std::string_view text, int direction = 1) {
    return text_of(kvr_local_query(ref(text), rt_var_push_int(direction)));
  }

  // $ORDER over names from a name, which may be empty.
  static std::string name_order(std::string_view name, int direction) {
    RefRecord& start = *rt_var_ref(rt_var_push_ref());
    start.ref_kind = rk_local;
    start.name = str(name);
    return text_of(kvr_local_order(start, rt_var_push_int(direction)));
  }
  // The visible names in name order from the empty name: "A B C" forwards, "C B A"
  // backwards.
  static std::string names(int direction = 1) {
    std::string all;
    for (std::string name = name_order("", direction); !name.empty(); name = name_order(name, direction)) {
      all += (all.empty() ? "" : " ") + name;
    }
    return all;
  }

  static Names name_list(std::initializer_list<std::string_view> names) {
    Names list;
    for (const std::string_view name : names) list.values.push_back(rt_linear_parse_ref(str(name)));
    return list;
  }

  // Every visible node as the listing writes it, one "ref=value" line each.
  static std::string listing() {
    RecordingDevice device;
    device.make_principal();
    kvr_local_write_all();
    return device.output;
  }

  static uint32_t in_use() { return dynmem_local_area().header->in_use; }
  static testing::AssertionResult area_sound() {
    std::string why;
    if (dynmem_check(dynmem_local_area(), why)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << why;
  }
};

}  // namespace kovra::test
