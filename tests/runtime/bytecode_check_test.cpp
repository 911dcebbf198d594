#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/interp/kvr_bytecode_check.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "tests/support/bytecode_check.h"
#include "tests/support/routine_object_builder.h"

namespace kovra {
namespace {

using Bytes = std::vector<uint8_t>;
using test::build_routine_object;

// 0 when the object passes, else the place line of its BYTECODE fault.
int fault_of(const Bytes& object) {
  try {
    test::bytecode_check(object.data(), object.size());
  } catch (const mexception& e) {
    EXPECT_EQ(e.kind, ek_bytecode);
    EXPECT_STREQ(e.module, "kvr_runtime");
    return e.line;
  }
  return 0;
}

// `count` instructions from `p` (every one to `end` when negative) into `codes`, those
// of the operands of built-ins called with them included.
void walk_codes(const uint8_t* p, const uint8_t* end, int count, std::set<int>& codes) {
  for (; p < end && count != 0 && *p != kvr_op_byte(Opcode::op_end_of_line); --count) {
    codes.insert(*p);
    const std::size_t size = kvr_bytecode_instruction_size(p, end);
    if (size == 0) {
      ADD_FAILURE() << "unwalkable code " << int(*p);
      return;
    }
    if (*p == kvr_op_byte(Opcode::op_call_operands) || *p == kvr_op_byte(Opcode::op_set_local_call_operands))
      walk_codes(p + 2, p + size, kvr_opcode_call_arguments(p[1]), codes);
    p += size;
  }
}

// The main codes of every line's instructions, walked with the operand layouts.
std::set<int> codes_in(const Bytes& object) {
  const RoutineHeader h = kvr_routine_header(object.data());
  const uint8_t* code = kvr_routine_code(object.data(), h);
  std::set<int> codes;
  for (std::size_t at = 0; at + kLineRecordMin < h.code_size; at += kvr_load_u16(code + at)) {
    walk_codes(code + at + 2, code + at + kvr_load_u16(code + at), -1, codes);
  }
  return codes;
}

// ---- the operand layouts ------------------------------------------------------------

TEST(OperandLayouts, UnassignedCodesAreTheGapsOfTheInstructionSet) {
  std::vector<int> main_gaps, ext_gaps, outside_lines;
  for (int code = 0; code < 256; ++code) {
    if (!kvr_opcode_assigned(uint8_t(code))) main_gaps.push_back(code);
    if (!kvr_opcode_ext_assigned(uint8_t(code))) ext_gaps.push_back(code);
    if (kvr_opcode_assigned(uint8_t(code)) && !kOpcodeLayouts[code].in_line_code) outside_lines.push_back(code);
  }
  const std::vector<int> expected_main = {41, 141, 153, 164};
  EXPECT_EQ(main_gaps, expected_main);

  std::vector<int> expected_ext = {38};
  for (int code = kOpcodeExtCount; code < 256; ++code) expected_ext.push_back(code);
  EXPECT_EQ(ext_gaps, expected_ext);

  // The interpreter's own codes, op_invalid, and the end record's and line text's markers.
  EXPECT_EQ(outside_lines, (std::vector<int>{78, 87, 109, 206, 208, 253, 255}));
}

TEST(OperandLayouts, InstructionSizesFollowTheOperandForms) {
  struct Case {
    Bytes code;
    std::size_t size;  // 0: refused
  };
  const Case cases[] = {
      {{0, 9}, 1},                                     // none
      {{204, 3}, 2},                                   // u8
      {{1, 5}, 2},                                     // pool8
      {{2, 5, 1}, 3},                                  // pool16
      {{67, 2}, 2},                                    // count8
      {{217, 207}, 2},                                 // opcode8
      {{66, 0, 0}, 3},                                 // skip16
      {{121, 7}, 2},                                   // jump8
      {{122, 7, 1}, 3},                                // jump16
      {{223, 2, 9, 0}, 4},                             // for_begin
      {{109, 1, 2, 3, 4, 5, 6, 7, 8}, 9},              // u32_pair
      {{229, 2, 0, 'A', 'B', 4}, 5},                   // inline_name
      {{237, 0, 0, 5, 4}, 4},                          // site_name_pool8
      {{238, 0, 0, 5, 1, 4}, 5},                       // site_name_pool16
      {{239, 0, 0, 2, 0, 'A', 'B', 4}, 7},             // site_inline_name
      {{218, 2, 0, 'a', 'b'}, 5},                      // inline_value: a string
      {{218, 0xFF, 0xFF, 1, 0, 0, 0}, 7},              // int32
      {{218, 0xFE, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0}, 11}, // int64
      {{218, 0xFD, 0xFF, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, 11},  // double
      {{245, 7, 0, 0, 0}, 5},                          // int32
      {{242, 0xFF, 0xFF, 0xFF, 0x7F}, 5},
      {{247, 1, 0, 1, 0, 'A', 0, 0, 2, 0, 'K', 'L', 4}, 12},  // order_site
      {{248, 0, 1, 3, 0, 'A', 'B', 'C', 0, 0, 1, 0, 'K'}, 13},
      {{240, 0, 0, 1, 0, 0, 0, 1, 0, 'N', 4}, 10},     // site_int32_inline_name
      {{251, 0, 0, 1, 0, 'K', 4}, 6},                  // site_inline_name
      {{254, 0}, 2},                                   // prefix, extended code without operands
      {{254, 15, 3}, 3},                               // prefix, extended count8
      {{34, 99, 0, 0, 1, 0, 'X', 4}, 7},              // call_site_inline_name
      {{68, 55, 191, 0, 0, 1, 0, 'Y', 4}, 8},          // call_operands
      {{68, 100, 165, 1, 0, 'a', 1, 5, 2, 5, 1, 4}, 11},
      {{108, 14, 165, 1, 0, 'a', 1, 5, 0, 0, 1, 0, 'X', 4}, 13},  // call_operands_site_inline_name
      // Calls as operands, kMaxOperandCallDepth levels deep at most; no store among them.
      {{68, 14, 68, 55, 191, 0, 0, 1, 0, 'Y', 1, 5, 4}, 12},
      {{108, 55, 68, 55, 68, 55, 68, 55, 191, 0, 0, 1, 0, 'Y', 0, 0, 1, 0, 'X', 4}, 19},
      {{108, 55, 68, 55, 68, 55, 68, 55, 68, 55, 191, 0, 0, 1, 0, 'Y', 0, 0, 1, 0, 'X'}, 0},
      {{68, 55, 68, 55, 68, 55, 68, 55, 68, 55, 191, 0, 0, 1, 0, 'Y'}, 0},
      {{68, 55, 68, 55, 68, 55, 68, 55, 191, 0, 0, 1, 0, 'Y', 4}, 14},
      {{68, 55, 108, 55, 191, 0, 0, 1, 0, 'Y', 0, 0, 1, 0, 'X'}, 0},
      {{68, 14, 68, 55, 191, 0, 0, 1, 0, 'Y'}, 0},     // the second operand missing
      {{68, 14, 191, 0, 0, 1, 0, 'Y', 4}, 0},          // a code that is no read
      {{68, 14, 191, 0, 0, 1, 0, 'Y'}, 0},             // a read missing
      {{68, 29, 191, 0, 0, 1, 0, 'Y'}, 0},             // no built-in with operands
      {{68, 55, 191, 0, 0, 1, 0}, 0},
      {{108, 55, 1, 5, 0, 0}, 0},
      {{108, 55, 1, 5, 0, 0, 1, 0}, 0},
      {{41}, 0},
      {{254, 38}, 0},
      {{254, 170}, 0},
      {{254}, 0},                                      // the extended code is missing
      {{2, 5}, 0},                                     // operand cut short
      {{223, 2, 9}, 0},
      {{242, 1, 0, 0}, 0},
      {{109, 1, 2, 3, 4, 5, 6, 7}, 0},
      {{229, 3, 0, 'A', 'B'}, 0},
      {{239, 0, 0, 3, 0, 'A', 'B'}, 0},
      {{239, 0, 0, 0xFF, 0xFF, 1, 0, 0, 0}, 0},
      {{239, 0}, 0},
      {{238, 0, 0, 5}, 0},
      {{229, 0xFF, 0xFF, 1, 0, 0, 0}, 0},              // a typed value is no name
      {{247, 0, 0, 1, 0, 'A', 0, 0, 2, 0, 'K'}, 0},
      {{247, 0, 0, 1, 0, 'A', 0}, 0},
      {{247, 0, 0, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 1, 0, 'K'}, 0},
      {{248, 0, 0, 1, 0, 'A', 0, 0, 0xFF, 0xFF, 1, 0, 0, 0}, 0},
      {{240, 0, 0, 1, 0, 0, 0, 1, 0}, 0},
      {{240, 0, 0, 1, 0}, 0},
      {{34, 99, 0, 0, 2, 0, 'X'}, 0},
      {{34, 99, 0}, 0},
      {{218, 0xFF, 0xFF, 1, 0, 0}, 0},
      {{218, 0xFC, 0xFF, 0, 0}, 0},                    // a reference is no constant
      {{218, 0xFB, 0xFF}, 0},
      {{218, 0x00, 0x80}, 0},                          // no kind at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.code));
    EXPECT_EQ(kvr_bytecode_instruction_size(c.code.data(), c.code.data() + c.code.size()), c.size);
  }
}

// ---- objects made by the compiler -----------------------------------------------------

TEST(BytecodeCheck, CompiledRoutinesPass) {
  const std::vector<std::vector<std::string>> routines = {
      {},
      {"", "LABEL", " ; a comment", "EMPTY()", "1 Q"},
      {
          "START ; every kind of command",
          " S X=12,Y=1.5,Z=123456789012,W=\"1E3\",(A,B)=\"\" W X,!,#,?5,*65,Y ;; text kept",
          " S $P(X,\",\",2)=5,$E(Y,1,2)=\"ab\",$LI(L,2)=1,$ZT=\"\",$EC=\"\",$X=1 S:X>1 Y=2",
          " F I=1:1:3,7 W I I I>2 Q",
          " F  Q:$G(N)  S N=1",
          " F J=1:2 Q:J>5  D SUB(J,.X,,\"a\")",
          " I X&&Y,X'||Y,X||Y,X'&&Y W 1 E  W 2",
          " W $S(X:1,Y:2,1:3),$$F(1,2),$$F^RTN,$T(START+1^RTN),$D(X,Y),$O(X(\"\"),-1)",
          " X \"W 1\":Y,\"W 2\" D @X S @X=1,@Y@(1)=2 G:X START^RTN:Y",
          " K X,(A,B),^G(1) N Y,(C,D),$ET,$T=1 L +^A(1):0,-(^B,^C) L",
          " M ^B=^A R X#5:10,*Y:2,!,\"prompt\" J LAB^R(1):(2):3 ZW X ZFOO 1,2 W $ZFOO(1)",
          " O \"F\":(/MODE=\"W\":/RECL=2):5 U \"F\":(/NL) C \"F\":(/DEL) W /CUP(1,2),/CLR",
          " W $ZBITAND(A,B),$C(1,2,3),$LB(1,,2),$ZLC(1,2),^$LOCK(\"x\"),^|\"NS\"|G(1),^(2),$ZCRC(X,1)",
          " V 1:2 B  TS  TC  TRO  H 1 ZSYNC  ZNSPACE \"USER\" ZTRAP \"X\" ZNEW (A,B) ZZDUMP X",
          " KV (A) KS (B) Q",
          " S X=X+1-2*3#-4\\5,Y=X+1.5-\"2\"+2147483648*-2147483648 Q",
          " D  S Z=1",
          " . S Z=2",
          " . . W Z",
          "SUB(A,B,C,D) Q",
          "F(P,Q...) Q P+Q",
          "DEF(A=1,B=\"x\",C=#FF) Q A",
          "WALK S K=\"\" F  S K=$O(^G(A,K),-1) Q:K=\"\"  S N=N+1 I K'=\"\",$O(L(K))=\"\",1+K'=\"\" W K",
      },
      {
          // Lines in error: kept up to the fault, then raising SYNTAX.
          "E1 S X=1 S Y=(",
          " S:X Y=(",
          " W $$",
          " F I=1:1 W I,",
          " D:Y ^",
          " W \"unterminated",
          " S X=1W X",
          "E2 W 1 S",
          "E3 S A=1 )",
      },
  };
  for (const auto& lines : routines) {
    SCOPED_TRACE(testing::PrintToString(lines));
    EXPECT_EQ(fault_of(build_routine_object(lines)), 0);
  }
}

// Offsets of 256 and more take the long pool forms; more than 254 bytes of skipped
// code take the 16-bit jumps.
TEST(BytecodeCheck, LongPoolFormsAndWideJumpsPass) {
  std::vector<std::string> lines = {"LONG ; many names"};
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    lines.push_back(" S LONGVARIABLENAME" + n + "=\"value number " + n + "\",^GLOBAL" + n + "(1)=LONGVARIABLENAME" + n);
  }
  lines.push_back(" S NEWNAME=1,X=NEWNAME,Y=^NEWGLOBAL,Z=^|\"NS\"|ENVGLOBAL,^$JOB(1)=1 K NEWNAME");
  std::string sum = "1";
  for (int i = 0; i < 100; ++i) sum += "+1";
  lines.push_back(" I X&&(" + sum + ") W $S(X:1,Y:" + sum + ")");
  const Bytes object = build_routine_object(lines);
  const std::set<int> codes = codes_in(object);
  for (const Opcode op : {Opcode::op_push_pool16, Opcode::op_local_ref_pool16, Opcode::op_local_value_pool16,
                          Opcode::op_set_local_pool16,
                          Opcode::op_global_ref_pool16, Opcode::op_global_env_ref_pool16, Opcode::op_ssvn_ref_pool16,
                          Opcode::op_and_then16, Opcode::op_jump_false16, Opcode::op_jump16})
    EXPECT_TRUE(codes.contains(kvr_op_byte(op))) << "the routine holds no op " << int(kvr_op_byte(op));
  EXPECT_EQ(fault_of(object), 0);
}

// The fused instructions stand in stored routines with their names in line.
TEST(BytecodeCheck, FusedInstructionsPass) {
  const Bytes object = build_routine_object({
      "WALK ; fused forms",
      " S K=\"\" F  S K=$O(^G(A,K),-1) Q:K=\"\"  S N=N+1 I K'=\"\",$O(L(K))=\"\",1+K'=\"\" W K",
      " S M=$O(L(\"x\",M)) W $O(^G(M),1),1+K=\"\"",
      " S P=$P(K,\"^\",2),P=K_P,P=$E(P,K+1),P=$L(P)+1,P=$E($P(P,1),2)_P_$L(P) W P",
  });
  const std::set<int> codes = codes_in(object);
  for (const Opcode op : {Opcode::op_order_local_site, Opcode::op_order_global_site, Opcode::op_set_local_add_int,
                          Opcode::op_equal_empty, Opcode::op_not_equal_empty, Opcode::op_local_equal_empty,
                          Opcode::op_local_not_equal_empty, Opcode::op_set_local_call, Opcode::op_call_operands,
                          Opcode::op_set_local_call_operands})
    EXPECT_TRUE(codes.contains(kvr_op_byte(op))) << "the routine holds no op " << int(kvr_op_byte(op));
  EXPECT_EQ(fault_of(object), 0);
}

// ---- objects spoiled by hand ----------------------------------------------------------

// A compiled object and the edits that spoil it; records and labels are found through
// its header.
class SpoiledObject : public testing::Test {
 protected:
  SpoiledObject() : object(build_routine_object(kLines)) {}

  static inline const std::vector<std::string> kLines = {
      "START ; the first line",                                            // 0
      " S X=12,Y=\"\",Z=\"text\" W X,Y ;; a line that keeps its whole text",  // 1
      "F(A,B) Q A+B",                                                      // 2
      " I X&&Y W 1",                                                       // 3
      " S:X Y=(",                                                          // 4: in error
      " W 1",                                                              // 5: replaced by hand
  };
  static constexpr int kHandLine = 5;

  RoutineHeader header() const { return kvr_routine_header(object.data()); }
  void set_header(const std::function<void(RoutineHeader&)>& edit) {
    RoutineHeader h = header();
    edit(h);
    kvr_routine_put_header(object.data(), h);
  }
  std::size_t code_at() const { return kRoutineHeaderSize + header().pool_size + header().label_bytes; }
  // Object offset of line record k.
  std::size_t record_at(int k) const {
    std::size_t at = code_at();
    for (int i = 0; i < k; ++i) at += kvr_load_u16(&object[at]);
    return at;
  }
  // Code offset of line record k, as labels give it.
  uint16_t line_of(int k) const { return static_cast<uint16_t>(record_at(k) - code_at()); }

  // Pool offset of an entry, found by walking the compiler's pool.
  uint16_t pool_entry(const std::function<bool(const Value*)>& wanted) const {
    const uint8_t* pool = kvr_routine_pool(object.data());
    for (std::size_t at = 0; at < header().pool_size; at += rt_var_size(rt_var_at(pool + at)))
      if (wanted(rt_var_at(pool + at))) return static_cast<uint16_t>(at);
    ADD_FAILURE() << "no such pool entry";
    return 0;
  }
  uint16_t pool_text(const std::string& text) const {
    return pool_entry([&](const Value* v) { return rt_var_is_string(v) && rt_var_string_view(v) == text; });
  }
  uint16_t pool_number() const { return pool_entry(rt_var_is_number); }
  uint16_t pool_long_text() const {
    return pool_entry([](const Value* v) { return rt_var_is_string(v) && rt_var_string_length(v) > 31; });
  }

  int label_index(const std::string& name) const {
    for (int i = 0; i < kvr_routine_label_count(header()); ++i) {
      const LabelEntry label = kvr_routine_label(object.data(), header(), i);
      if (rt_var_string_view(rt_var_at(kvr_routine_pool(object.data()) + label.name)) == name) return i;
    }
    ADD_FAILURE() << "no label " << name;
    return 0;
  }
  void set_label(int i, const std::function<void(LabelEntry&)>& edit) {
    LabelEntry label = kvr_routine_label(object.data(), header(), i);
    edit(label);
    std::memcpy(&object[kRoutineHeaderSize + header().pool_size + i * kLabelEntrySize], &label, kLabelEntrySize);
  }

  // Replaces the code of line record k and keeps the framing sound: its length, the
  // code size and the lines of the labels behind it.
  void set_line(int k, const Bytes& code) {
    const std::size_t at = record_at(k);
    const uint16_t line = line_of(k);
    const int delta = int(code.size()) - (kvr_load_u16(&object[at]) - 2);
    object.erase(object.begin() + at + 2, object.begin() + at + kvr_load_u16(&object[at]));
    object.insert(object.begin() + at + 2, code.begin(), code.end());
    kvr_store_u16(&object[at], static_cast<uint16_t>(code.size() + 2));
    set_header([&](RoutineHeader& h) { h.code_size = static_cast<uint16_t>(h.code_size + delta); });
    for (int i = 0; i < kvr_routine_label_count(header()); ++i)
      set_label(i, [&](LabelEntry& l) {
        if (l.line > line) l.line = static_cast<uint16_t>(l.line + delta);
      });
  }

  // The fault of the object with line kHandLine made of this code.
  int fault_with_line(const Bytes& code) {
    const Bytes kept = object;
    set_line(kHandLine, code);
    const int fault = fault_of(object);
    object = kept;
    return fault;
  }

  Bytes object;
};

TEST_F(SpoiledObject, TheCompiledObjectItselfPasses) {
  // The line in error carries the compiler's unpatched postconditional (skip 0).
  const std::size_t in_error = record_at(4);
  EXPECT_EQ(Bytes(&object[in_error + 6], &object[in_error + 9]), (Bytes{66, 0, 0}));
  EXPECT_EQ(object[record_at(2) - 1], kvr_op_byte(Opcode::op_line_text));
  EXPECT_EQ(fault_of(object), 0);
}

TEST_F(SpoiledObject, HeaderSizesMustAgreeWithTheLength) {
  struct Case {
    const char* what;
    std::function<void(RoutineHeader&)> edit;
  };
  const Case cases[] = {
      {"magic", [](RoutineHeader& h) { h.magic = 0x00E00DBD; }},
      {"version 0", [](RoutineHeader& h) { h.version = 0; }},
      {"version 1: reads and SETs of locals without their site slots", [](RoutineHeader& h) { h.version = 1; }},
      {"version 2: arithmetic without the int32 operators", [](RoutineHeader& h) { h.version = 2; }},
      {"version 3: without the fused instructions", [](RoutineHeader& h) { h.version = 3; }},
      {"version 4: without the reads in place", [](RoutineHeader& h) { h.version = 4; }},
      {"version 6", [](RoutineHeader& h) { h.version = 6; }},
      {"pool size", [](RoutineHeader& h) { ++h.pool_size; }},
      {"code size", [](RoutineHeader& h) { --h.code_size; }},
      {"label bytes", [](RoutineHeader& h) { h.label_bytes = static_cast<uint16_t>(h.label_bytes + 6); }},
      {"label bytes not whole labels", [](RoutineHeader& h) {
         --h.label_bytes;
         ++h.pool_size;
       }},
  };
  const Bytes kept = object;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object = kept;
    set_header(c.edit);
    EXPECT_EQ(fault_of(object), bf_header);
  }
  for (const std::size_t length : {std::size_t{0}, std::size_t{25}, kept.size() - 1}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(fault_of(Bytes(kept.begin(), kept.begin() + length)), bf_header);
  }
}

TEST_F(SpoiledObject, AnObjectOf32767BytesIsTheLargest) {
  // A pool of empty strings and the end record alone.
  for (const std::size_t length : {kMaxStringLength, kMaxStringLength + 1}) {
    Bytes big(length, 0);
    kvr_routine_put_header(big.data(), {kRoutineMagic, kRoutineVersion, 0, 0, 0,
                                        static_cast<uint16_t>(length - kRoutineHeaderSize - 3), 0, 3});
    std::copy(std::begin(kEndRecord), std::end(kEndRecord), big.end() - 3);
    EXPECT_EQ(fault_of(big), length == kMaxStringLength ? 0 : bf_header) << length;
  }
}

TEST_F(SpoiledObject, LineRecordsMustFrameTheCode) {
  struct Case {
    const char* what;
    std::function<void()> edit;
  };
  const auto set_length = [&](int k, int length) {
    kvr_store_u16(&object[record_at(k)], static_cast<uint16_t>(length));
  };
  const Case cases[] = {
      {"a record of 2 bytes", [&] { set_length(0, 2); }},
      {"a record of 0 bytes", [&] { set_length(0, 0); }},
      {"a record running past the code",
       [&] { set_length(kHandLine, kvr_load_u16(&object[record_at(kHandLine)]) + 4); }},
      {"no end record",
       [&] {
         object.erase(object.end() - 3, object.end());
         set_header([](RoutineHeader& h) { h.code_size = static_cast<uint16_t>(h.code_size - 3); });
       }},
      {"a byte after the end record",
       [&] {
         object.push_back(kvr_op_byte(Opcode::op_end_of_line));
         set_header([](RoutineHeader& h) { ++h.code_size; });
       }},
      {"an end record before the last line", [&] { set_line(kHandLine, {206}); }},
  };
  const Bytes kept = object;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object = kept;
    c.edit();
    EXPECT_EQ(fault_of(object), bf_record);
  }

  Bytes no_code(kRoutineHeaderSize, 0);
  kvr_routine_put_header(no_code.data(), {kRoutineMagic, kRoutineVersion, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(fault_of(no_code), bf_record);
  no_code.insert(no_code.end(), std::begin(kEndRecord), std::end(kEndRecord));
  kvr_routine_put_header(no_code.data(), {kRoutineMagic, kRoutineVersion, 0, 0, 0, 0, 0, 3});
  EXPECT_EQ(fault_of(no_code), 0) << "a routine without lines";
}

TEST_F(SpoiledObject, LineCodeIsWalkedWithTheOperandLayouts) {
  struct Case {
    Bytes code;
    int fault;
  };
  std::vector<Case> cases = {
      // How a line may end: op_end_of_line, or the raise of a line stored in error.
      {{205}, 0},
      {{1, 0, 254, 133}, 0},
      {{4}, bf_line_end},
      {{205, 4}, bf_line_end},
      {{1, 0, 254, 132}, bf_line_end},
      // The ";;" text trailer: a pool string.
      {{205, 0, 0, 208}, 0},
      {{4, 0, 0, 208}, bf_line_end},
      {{205, 0xFF, 0x7F, 208}, bf_pool},
      // Codes with no place in a line, assigned or not.
      {{254}, bf_code},
      {{205, 254}, bf_code},
      {{254, 38, 205}, bf_code},
      {{254, 170, 205}, bf_code},
      {{254, 200, 205}, bf_code},
      {{254, 255, 205}, bf_code},
      {{78, 205}, bf_code},
      {{87, 205}, bf_code},
      {{253, 205}, bf_code},
      {{255, 0, 205}, bf_code},
      {{109, 0, 0, 0, 0, 0, 0, 0, 0, 205}, bf_code},
      {{206, 205}, bf_code},
      {{208, 205}, bf_code},
      // Operands that run past the line.
      {{1}, bf_code},
      {{2, 0}, bf_code},
      {{223, 1, 0}, bf_code},
      {{218, 0xFF, 0xFF, 1, 0, 205}, bf_code},
      {{218, 6, 0, 'a', 'b', 205}, bf_code},
      {{229, 5, 0, 'X', 205}, bf_code},
      // Inline operands: constants and names.
      {{218, 2, 0, 'a', 'b', 4, 205}, 0},
      {{218, 0xFF, 0xFF, 1, 0, 0, 0, 4, 205}, 0},
      {{218, 0xFC, 0xFF, 0, 0, 0, 0, 4, 205}, bf_code},
      {{218, 0x00, 0x80, 205}, bf_code},
      {{229, 1, 0, 'X', 205}, 0},
      {{229, 0, 0, 205}, bf_code},
      // Name sites: their slots are empty in stored code, their names as any name's.
      {{239, 0, 0, 1, 0, 'X', 4, 205}, 0},
      {{188, 0, 0, 1, 0, 'X', 205}, 0},
      {{239, 1, 0, 1, 0, 'X', 4, 205}, bf_code},
      {{188, 0, 1, 1, 0, 'X', 205}, bf_code},
      {{239, 0, 0, 0, 0, 4, 205}, bf_code},
      {{237, 0, 0, 0, 4, 205}, 0},
      {{186, 0, 0, 0, 205}, 0},
      {{187, 0, 0, 0, 0, 205}, 0},
      {{237, 2, 0, 0, 4, 205}, bf_code},
      {{238, 0, 0, 0xFF, 0x7F, 4, 205}, bf_pool},
      {{251, 0, 0, 1, 0, 'K', 4, 205}, 0},
      {{252, 0, 1, 1, 0, 'K', 4, 205}, bf_code},
      {{240, 0, 0, 1, 0, 0, 0, 1, 0, 'N', 205}, 0},
      {{240, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 'N', 205}, 0},
      {{240, 1, 0, 1, 0, 0, 0, 1, 0, 'N', 205}, bf_code},
      {{240, 0, 0, 1, 0, 0, 0, 0, 0, 205}, bf_code},
      // The fused call and store: a built-in it admits, an empty site slot, a name.
      {{34, 99, 0, 0, 1, 0, 'X', 205}, 0},
      {{34, 14, 0, 0, 1, 0, 'X', 205}, 0},
      {{34, 4, 0, 0, 1, 0, 'X', 205}, bf_code},
      {{34, 29, 0, 0, 1, 0, 'X', 205}, bf_code},
      {{34, 99, 1, 0, 1, 0, 'X', 205}, bf_code},
      {{34, 99, 0, 0, 0, 0, 205}, bf_code},
      // A built-in with its operands: reads judged as they would be alone, as many as it
      // takes; for the store an empty site slot and a name.
      {{68, 55, 191, 0, 0, 1, 0, 'X', 4, 205}, 0},
      {{108, 14, 165, 1, 0, 'a', 1, 0, 0, 0, 1, 0, 'X', 205}, 0},
      {{68, 100, 189, 0, 0, 0, 2, 0, 0, 165, 0xFF, 0xFF, 2, 0, 0, 0, 4, 205}, 0},
      {{68, 55, 191, 1, 0, 1, 0, 'X', 4, 205}, bf_code},
      {{68, 55, 190, 0, 0, 0xFF, 0x7F, 4, 205}, bf_pool},
      {{68, 55, 4, 205}, bf_code},
      {{68, 29, 191, 0, 0, 1, 0, 'X', 4, 205}, bf_code},
      {{68, 14, 191, 0, 0, 1, 0, 'X', 205}, bf_code},
      {{108, 55, 191, 0, 0, 1, 0, 'X', 1, 0, 1, 0, 'Y', 205}, bf_code},
      {{108, 55, 191, 0, 0, 1, 0, 'X', 0, 0, 0, 0, 205}, bf_code},
      // The fused $ORDER: its count, its flags, the array's name, the local's site and name.
      {{247, 0, 0, 1, 0, 'A', 0, 0, 1, 0, 'K', 4, 205}, 0},
      {{248, 62, 3, 1, 0, 'A', 0, 0, 1, 0, 'K', 205}, 0},
      {{248, 63, 0, 1, 0, 'A', 0, 0, 1, 0, 'K', 205}, bf_count},
      {{247, 0, 4, 1, 0, 'A', 0, 0, 1, 0, 'K', 205}, bf_code},
      {{247, 0, 0x80, 1, 0, 'A', 0, 0, 1, 0, 'K', 205}, bf_code},
      {{247, 0, 0, 1, 0, 'A', 0, 1, 1, 0, 'K', 205}, bf_code},
      {{247, 0, 0, 0, 0, 0, 0, 1, 0, 'K', 205}, bf_code},
      {{248, 0, 0, 1, 0, 'A', 0, 0, 0, 0, 205}, bf_code},
      // The operand of op_if_then is dispatched: an operand-free code of a line.
      {{217, 207, 205}, 0},
      {{217, 1, 205}, bf_code},
      {{217, 217, 205}, bf_code},
      {{217, 254, 205}, bf_code},
      {{217, 87, 205}, bf_code},
      {{217, 34, 205}, bf_code},
      {{217, 41, 205}, bf_code},
      // Counts at and above their limits.
      {{33, 63, 205}, 0},
      {{33, 64, 205}, bf_count},
      {{35, 64, 205}, bf_count},
      {{12, 126, 205}, 0},
      {{12, 127, 205}, bf_count},
      {{13, 127, 205}, bf_count},
      {{178, 127, 205}, bf_count},
      {{36, 64, 205}, 0},
      {{36, 65, 205}, bf_count},
      {{198, 63, 205}, 0},
      {{198, 64, 205}, bf_count},
      {{209, 63, 205}, 0},
      {{209, 64, 205}, bf_count},
      {{148, 255, 205}, bf_count},
      {{67, 255, 205}, 0},
      {{254, 98, 64, 205}, 0},
      {{254, 99, 65, 205}, bf_count},
      {{254, 15, 255, 205}, 0},
      // Jumps land on an instruction of their line or at its end.
      {{121, 2, 1, 0, 4, 205}, 0},
      {{121, 1, 1, 0, 4, 205}, bf_jump},
      {{66, 0, 0, 205}, 0},
      {{66, 1, 0, 205}, bf_jump},
      {{66, 2, 0, 205}, 0},
      {{66, 3, 0, 205}, 0},
      {{66, 4, 0, 205}, bf_jump},
      {{223, 1, 0, 0, 205}, 0},
      {{223, 1, 1, 0, 205}, 0},
      {{223, 1, 2, 0, 205}, bf_jump},
      {{223, 1, 0, 1, 205}, bf_jump},
      {{30, 0, 223, 1, 2, 0, 1, 0, 220, 4, 205}, 0},
  };
  for (const int code : {34, 41, 68, 108, 141, 153, 164, 165, 189, 191, 240, 242, 252}) cases.push_back({{uint8_t(code), 205}, bf_code});
  for (const Opcode op : {Opcode::op_jump_false8, Opcode::op_jump8, Opcode::op_and_then8, Opcode::op_or_else8,
                          Opcode::op_not_and_then8, Opcode::op_not_or_else8}) {
    cases.push_back({{kvr_op_byte(op), 0, 205}, 0});
    cases.push_back({{kvr_op_byte(op), 1, 205}, 0});
    cases.push_back({{kvr_op_byte(op), 2, 205}, bf_jump});
  }
  for (const Opcode op : {Opcode::op_jump_false16, Opcode::op_jump16, Opcode::op_and_then16, Opcode::op_or_else16,
                          Opcode::op_not_and_then16, Opcode::op_not_or_else16}) {
    cases.push_back({{kvr_op_byte(op), 1, 0, 205}, 0});
    cases.push_back({{kvr_op_byte(op), 2, 0, 205}, bf_jump});
    cases.push_back({{kvr_op_byte(op), 0, 1, 205}, bf_jump});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.code));
    EXPECT_EQ(fault_with_line(c.code), c.fault);
  }
}

TEST_F(SpoiledObject, PoolOperandsNameWholeValuesOfTheirKind) {
  const uint16_t size = header().pool_size;
  const uint8_t number = uint8_t(pool_number());
  const uint8_t text = uint8_t(pool_text("text"));
  const uint8_t empty = uint8_t(pool_text(""));
  const uint8_t long_text = uint8_t(pool_long_text());
  ASSERT_LT(size, 256) << "the offsets below are one byte";
  struct Case {
    Bytes code;
    int fault;
  };
  const Case cases[] = {
      {{1, 0, 4, 205}, 0},
      {{1, number, 4, 205}, 0},
      {{1, long_text, 4, 205}, 0},
      {{2, text, 0, 4, 205}, 0},
      {{1, uint8_t(size), 4, 205}, bf_pool},
      {{2, uint8_t(size), 0, 4, 205}, bf_pool},
      {{2, 0xFF, 0xFF, 4, 205}, bf_pool},
      {{1, 1, 4, 205}, bf_pool},  // inside "START": its bytes read as a string past the pool
      // Names: strings of 1 to 31 bytes.
      {{30, text, 205}, 0},
      {{31, text, 0, 205}, 0},
      {{237, 0, 0, text, 4, 205}, 0},
      {{186, 0, 0, text, 205}, 0},
      {{238, 0, 0, number, 0, 205}, bf_pool},
      {{160, text, 205}, 0},
      {{124, text, 205}, 0},
      {{30, number, 205}, bf_pool},
      {{238, 0, 0, empty, 0, 205}, bf_pool},
      {{161, long_text, 0, 205}, bf_pool},
      {{162, uint8_t(size), 205}, bf_pool},
      {{205, number, 0, 208}, bf_pool},
      {{205, empty, 0, 208}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.code));
    EXPECT_EQ(fault_with_line(c.code), c.fault);
  }
}

TEST_F(SpoiledObject, APoolValueMustEndInsideThePool) {
  const uint8_t* pool = kvr_routine_pool(object.data());
  std::size_t last = 0;
  for (std::size_t at = 0; at < header().pool_size; at += rt_var_size(rt_var_at(pool + at))) last = at;
  ASSERT_TRUE(rt_var_is_string(rt_var_at(pool + last)));
  // The last entry (the text of the line in error) is one byte longer than the pool holds.
  const std::size_t at = kRoutineHeaderSize + last;
  kvr_store_u16(&object[at], static_cast<uint16_t>(kvr_load_u16(&object[at]) + 1));
  EXPECT_EQ(fault_of(object), bf_pool);
}

TEST_F(SpoiledObject, LabelsNameNamesAndLineRecords) {
  const int f = label_index("F");
  struct Case {
    const char* what;
    std::function<void(LabelEntry&)> edit;
    int fault;
  };
  const Case cases[] = {
      {"formals 63", [](LabelEntry& l) { l.formals = 63; }, 0},
      {"no formal list", [](LabelEntry& l) { l.formals = kNoFormals; }, 0},
      {"formals 64", [](LabelEntry& l) { l.formals = 64; }, bf_label},
      {"formals 0xFFFE", [](LabelEntry& l) { l.formals = 0xFFFE; }, bf_label},
      {"the first line", [&](LabelEntry& l) { l.line = line_of(0); }, 0},
      {"inside a line record", [&](LabelEntry& l) { l.line = static_cast<uint16_t>(line_of(2) + 1); }, bf_label},
      {"the end record", [&](LabelEntry& l) { l.line = static_cast<uint16_t>(header().code_size - 3); }, bf_label},
      {"past the code", [&](LabelEntry& l) { l.line = header().code_size; }, bf_label},
      {"a name past the pool", [&](LabelEntry& l) { l.name = header().pool_size; }, bf_label},
      {"a number for a name", [&](LabelEntry& l) { l.name = pool_number(); }, bf_label},
      {"an empty name", [&](LabelEntry& l) { l.name = pool_text(""); }, bf_label},
      {"a name of 32 bytes or more", [&](LabelEntry& l) { l.name = pool_long_text(); }, bf_label},
      {"another name", [&](LabelEntry& l) { l.name = pool_text("text"); }, 0},
  };
  const Bytes kept = object;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object = kept;
    set_label(f, c.edit);
    EXPECT_EQ(fault_of(object), c.fault);
  }
}

// Whatever a byte of a stored object is changed to, the check passes it or refuses it
// with BYTECODE, and reads nothing outside the object (the sanitizer build sees that).
TEST_F(SpoiledObject, NoChangeOfOneByteOrCutEscapesTheCheck) {
  const Bytes kept = object;
  int refused = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (const int value : {0x00, 0x01, 0x03, 0x7F, 0x80, 0xCE, 0xFE, 0xFF, (kept[i] + 1) & 0xFF}) {
      Bytes changed = kept;
      changed[i] = uint8_t(value);
      if (fault_of(changed) != 0) ++refused;
    }
    // An exact-size copy, so that a read past the end is a read outside the buffer.
    const Bytes cut(kept.begin(), kept.begin() + i);
    EXPECT_NE(fault_of(cut), 0) << "cut to " << i;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kovra
