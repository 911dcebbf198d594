// References built by the interpreter: their kinds, names from the tape and from the
// current routine's pool, and subscripts in canonical form.
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "tests/runtime/interpreter_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::Bytes;
using test::cat;
using test::counted;
using test::i32;
using test::op;
using test::str;

// Pool offsets of the routine loaded in the current slot.
constexpr uint8_t kName = 0;       // "NAME", then 250 bytes, so what follows needs the long forms
constexpr uint16_t kLong = 258;    // "LONG"
constexpr uint16_t kNumber = 264;  // int32 42

// A string Value as a pool holds it: its length, then its bytes.
Bytes text_value(const std::string& text) {
  Bytes b{uint8_t(text.size()), uint8_t(text.size() >> 8)};
  for (const char ch : text) b.push_back(uint8_t(ch));
  return b;
}

struct InterpRefTest : test::InterpreterTest {
  void SetUp() override {
    InterpreterTest::SetUp();
    const Bytes pool =
        cat({text_value("NAME"), text_value(std::string(250, 'f')), text_value("LONG"), op({0xFF, 0xFF, 42, 0, 0, 0})});
    ASSERT_EQ(pool.size(), 270u);
    RoutineSlot& slot = kvr_runtime_current_slot();
    RoutineHeader header{};
    header.magic = kRoutineMagic;
    header.version = kRoutineVersion;
    header.pool_size = uint16_t(pool.size());
    kvr_routine_put_header(slot.object, header);
    std::memcpy(slot.object + kRoutineHeaderSize, pool.data(), pool.size());
  }

  // Runs the code, which leaves one Value on the EvalStack: that Value. What the run
  // built lies above the StringStack top once it returns; the top moves past it, so the
  // test's own pushes do not overwrite it.
  const Value* result_of(const Bytes& code) {
    const test::Outcome outcome = run_tape(code);
    EXPECT_EQ(outcome.error, "");
    rt_var_reserve(std::size_t(1) << 16);
    const Value* v;
    std::memcpy(&v, g_eval_stack.bytes, sizeof v);
    return v;
  }
  const RefRecord& ref_of(const Bytes& code) { return *rt_var_ref(result_of(code)); }

  static std::string name_of(const RefRecord& ref) {
    return ref.name ? std::string(rt_var_string_view(ref.name)) : "(none)";
  }
};

Bytes ints(int from, int count) {
  Bytes code;
  for (int i = 0; i < count; ++i) code = cat({code, i32(from + i)});
  return code;
}

TEST_F(InterpRefTest, ReferencesOfEveryKindAndNameForm) {
  const struct {
    const char* what;
    Bytes code;
    int header;
    int kind;
    const char* name;
    const char* nspace;
  } cases[] = {
      {"local, pool8", op({30, kName}), vk_ref, rk_local, "NAME", ""},
      {"local, pool16", op({31, kLong & 0xFF, kLong >> 8}), vk_ref, rk_local, "LONG", ""},
      {"local, inline", counted(229, "X"), vk_ref, rk_local, "X", ""},
      {"global, pool8", op({160, kName}), vk_ref, rk_global, "NAME", ""},
      {"global, pool16", op({161, kLong & 0xFF, kLong >> 8}), vk_ref, rk_global, "LONG", ""},
      {"global, inline", counted(226, "G"), vk_ref, rk_global, "G", ""},
      {"global in an environment, pool8", cat({str("ENV"), op({162, kName})}), vk_ref, rk_global, "NAME", "ENV"},
      {"global in an environment, pool16", cat({str("E2"), op({163, kLong & 0xFF, kLong >> 8})}), vk_ref, rk_global,
       "LONG", "E2"},
      {"global in an environment, inline", cat({str("E3"), counted(227, "G")}), vk_ref, rk_global, "G", "E3"},
      {"structured system variable, pool8", op({124, kName}), vk_ref, rk_ssvn, "NAME", ""},
      {"structured system variable, pool16", op({125, kLong & 0xFF, kLong >> 8}), vk_ref, rk_ssvn, "LONG", ""},
      {"structured system variable, inline", counted(228, "JOB"), vk_ref, rk_ssvn, "JOB", ""},
      {"naked", op({159}), vk_naked_ref, rk_global, "(none)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RefRecord& ref = ref_of(c.code);
    EXPECT_EQ(int16_t(ref.header), c.header);
    EXPECT_EQ(ref.ref_kind, c.kind);
    EXPECT_EQ(name_of(ref), c.name);
    EXPECT_EQ(ref.nspace ? std::string(rt_var_string_view(ref.nspace)) : "", c.nspace);
    EXPECT_EQ(ref.count, 0);
  }
}

TEST_F(InterpRefTest, PoolValuesArePushedAsCopies) {
  EXPECT_EQ(run_tape(op({1, kName, 4, 2, kNumber & 0xFF, kNumber >> 8, 4})).written, "\"NAME\",\"42\"");
  const Value* copy = result_of(op({2, kNumber & 0xFF, kNumber >> 8}));
  EXPECT_EQ(test::show(copy), "i:42");
  EXPECT_NE(rt_var_raw(copy), kvr_runtime_current_slot().object + kRoutineHeaderSize + kNumber);
}

// Only canonic numbers become numbers: "01" and "1.50" stay strings, "1.5" and ".5"
// become the numbers they spell.
TEST_F(InterpRefTest, SubscriptsTakeTheirCanonicalForm) {
  const std::vector<std::string> texts = {"01", "1.50", "1.5", ".5", "-0", "12", "-12", "1E3", "", "abc", "2147483647"};
  Bytes code = counted(229, "X");
  for (const std::string& t : texts) code = cat({code, str(t)});
  code = cat({code, i32(7), op({35, uint8_t(texts.size() + 1)})});
  const RefRecord& ref = ref_of(code);
  std::vector<std::string> shown;
  for (int i = 0; i < ref.count; ++i) shown.push_back(test::show(ref.subscripts[i]));
  EXPECT_EQ(shown, (std::vector<std::string>{"s:01", "s:1.50", "d:1.5", "d:.5", "s:-0", "i:12", "i:-12", "s:1E3",
                                             "s:", "s:abc", "I:2147483647", "i:7"}));
}

TEST_F(InterpRefTest, AddingSubscriptsMakesANewReference) {
  const RefRecord& ref = ref_of(cat({counted(229, "X"), i32(1), op({35, 1}), str("2"), str("b"), op({33, 2})}));
  ASSERT_EQ(ref.count, 3);
  EXPECT_EQ(test::show(ref.subscripts[0]), "i:1");
  EXPECT_EQ(test::show(ref.subscripts[1]), "i:2");
  EXPECT_EQ(test::show(ref.subscripts[2]), "s:b");
  EXPECT_EQ(name_of(ref), "X");

  const RefRecord& full = ref_of(cat({counted(229, "X"), ints(1, 60), op({35, 60}), ints(61, 3), op({33, 3})}));
  EXPECT_EQ(full.count, 63);
  EXPECT_EQ(test::show(full.subscripts[62]), "i:63");
}

TEST_F(InterpRefTest, MoreThanSixtyThreeSubscriptsRaiseMaxIndex) {
  const struct {
    const char* what;
    Bytes code;
  } cases[] = {
      {"60 and 4 more", cat({counted(229, "X"), ints(1, 60), op({35, 60}), ints(61, 4), op({33, 4})})},
      {"64 at once", cat({counted(229, "X"), ints(1, 64), op({35, 64})})},
      {"a naked reference too", cat({op({159}), ints(1, 63), op({35, 63}), ints(1, 1), op({33, 1})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt_error_clear();
    EXPECT_EQ(run_tape(c.code).error, "SUBSCRIPT");
    EXPECT_EQ(ecode(), ",ZSUBSCRIPT,");
    EXPECT_EQ(rt_error_state().text, "MAX INDEX");
    EXPECT_EQ(rt_stack_depth(), 0u);
  }
}

// Reading the value a reference names goes to the variable layers: here, without a
// database table, the global layer finds no database and shows the reference.
TEST_F(InterpRefTest, ReadingThroughAReferenceReachesTheGlobalLayer) {
  EXPECT_EQ(run("W ^G(1,\"a\")").error, "NAMESPACE");
  EXPECT_EQ(ecode(), ",M26,");
  EXPECT_NE(zerror().find("^G(1,\"a\")"), std::string::npos) << zerror();
  EXPECT_EQ(run_tape(cat({counted(229, "X"), op({241})})).error, "UNDEFINED") << "op 241 fetches the undefined X";
}

}  // namespace
}  // namespace kovra
