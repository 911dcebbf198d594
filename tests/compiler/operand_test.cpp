/*
 * Checks how literals, names and constants become operands on the context's line. After
 * kvr_parser_init_routine an operand is an offset into the pool; in a new context or after
 * kvr_parser_init it is the text or value itself, inline. The tests fill the pool or set lengths
 * by hand to reach a boundary, emit through the context and compare raw bytes. What an earlier
 * emit put into the pool decides the offset a later one gets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::raised;
using Bytes = std::vector<uint8_t>;

class OpcodeOperandTest : public testing::Test {
 protected:
  Bytes code() const { return {context->line.data, context->line.data + context->line.length}; }
  void emit(const std::string& text, const LiteralTriple& triple) {
    kvr_parser_emit_literal(text.data(), text.size(), triple, *context);
  }
  // Fills the pool so that the next new entry lands at the offset.
  void pool_up_to(std::size_t offset) {
    // An entry is a two-byte length and its text, so 253 dots make the next entry start at 255. An
    // offset of 1 would wrap the unsigned subtraction.
    if (offset != 0) rt_sym_tab_intern(context->pool, std::string(offset - 2, '.').data(), offset - 2);
  }

  ParserContextPtr context = kvr_parser_new_context();
};

TEST_F(OpcodeOperandTest, RoutineModeRefersToThePoolByAByteBelow256ElseAWord) {
  const LiteralTriple triples[] = {kTripleLiteral, kTripleLocalRef, kTripleLocalValue, kTripleLocalSet,
                                   kTripleGlobal,  kTripleGlobalEnv, kTripleSsvn};
  const std::pair<std::size_t, Bytes> cases[] = {{0, {0}}, {255, {255}}, {256, {0x00, 0x01}}, {4660, {0x34, 0x12}}};
  for (const LiteralTriple& triple : triples) {
    for (const auto& [offset, operand] : cases) {
      // Starting the routine again empties pool and line; otherwise the filler of the previous
      // case would shift the offset.
      kvr_parser_init_routine(*context);
      pool_up_to(offset);
      emit("NAME", triple);
      const Bytes emitted = code();
      const Opcode op = offset < 256 ? triple.short_form : triple.long_form;
      ASSERT_FALSE(emitted.empty());
      EXPECT_EQ(emitted[0], kvr_op_byte(op)) << "offset " << offset;
      // An empty site slot comes before the pool offset of a name with a site.
      Bytes expected = operand;
      if (triple.site) expected.insert(expected.begin(), {0, 0});
      EXPECT_EQ(Bytes(emitted.begin() + 1, emitted.end()), expected) << "offset " << offset;
    }
  }
}

TEST_F(OpcodeOperandTest, RoutineModeEmitsAnEqualTextOnceIntoThePool) {
  kvr_parser_init_routine(*context);
  emit("X", kTripleLocalRef);
  emit("Y", kTripleLocalValue);
  emit("X", kTripleLiteral);
  // X takes pool bytes 0 to 2 and Y bytes 3 to 5. The last emit finds X again at 0, although its
  // opcode differs.
  EXPECT_EQ(code(), (Bytes{30, 0, 237, 0, 0, 3, 1, 0}));
  EXPECT_EQ(context->pool.size, 6);
}

TEST_F(OpcodeOperandTest, RunTimeModeCarriesTheTextInline) {
  emit("AB", kTripleLiteral);
  emit("", kTripleLiteral);
  emit("X", kTripleLocalRef);
  emit("Y", kTripleLocalValue);
  emit("Z", kTripleLocalSet);
  emit("G", kTripleGlobal);
  emit("E", kTripleGlobalEnv);
  emit("JOB", kTripleSsvn);
  EXPECT_EQ(code(), (Bytes{218, 2, 0, 'A', 'B', 218, 0, 0, 229, 1, 0, 'X', 239, 0, 0, 1, 0, 'Y', 188, 0, 0, 1, 0, 'Z',
                           226, 1, 0, 'G', 227, 1, 0, 'E', 228, 3, 0, 'J', 'O', 'B'}));
  EXPECT_EQ(context->pool.size, 0);
}

TEST_F(OpcodeOperandTest, ConstantsGoToThePoolOrInlineAsWholeValues) {
  const StringStackMark mark;
  kvr_parser_init_routine(*context);
  kvr_parser_emit_constant(*context, rt_var_push_int(7));
  kvr_parser_emit_constant(*context, rt_var_push_cstr("07"));
  kvr_parser_emit_constant(*context, rt_var_push_int(7));
  // The int 7 is a two-byte header and four bytes, so "07" lands at 6 and ends at 10. The second 7
  // reuses offset 0.
  EXPECT_EQ(code(), (Bytes{1, 0, 1, 6, 1, 0}));
  EXPECT_EQ(context->pool.size, 10);
  // Puts the next entry at 256, the first offset that needs the word form, opcode 2.
  context->pool.size = 256;
  kvr_parser_emit_constant(*context, rt_var_push_double(2.5));
  EXPECT_EQ(Bytes(context->line.data + 6, context->line.data + 9), (Bytes{2, 0x00, 0x01}));

  kvr_parser_init(*context);
  kvr_parser_emit_constant(*context, rt_var_push_int(-2));
  kvr_parser_emit_constant(*context, rt_var_push_cstr("07"));
  EXPECT_EQ(code(), (Bytes{218, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 218, 2, 0, '0', '7'}));
}

TEST_F(OpcodeOperandTest, InlineOperandsKeepTheLineWithin32767Bytes) {
  const StringStackMark mark;
  const std::string text(100, 't');
  // The literal costs one opcode byte, two length bytes and 100 of text, so it ends exactly at
  // 32767. With one byte less room it raises and the length stays as it was.
  context->line.length = 32767 - 103;
  emit(text, kTripleLiteral);
  EXPECT_EQ(context->line.length, 32767);
  context->line.length = 32767 - 102;
  EXPECT_EQ(raised([&] { emit(text, kTripleLiteral); }), "MAXOBJCODE ,ZMAXOBJCODE, kvr_parser*10133");
  EXPECT_EQ(context->line.length, 32767 - 102);

  const Value* wide = rt_var_push_int64(1);
  // An int64 constant takes 1 + 2 + 8 = 11 bytes inline.
  context->line.length = 32767 - 11;
  kvr_parser_emit_constant(*context, wide);
  EXPECT_EQ(context->line.length, 32767);
  context->line.length = 32767 - 10;
  EXPECT_EQ(raised([&] { kvr_parser_emit_constant(*context, wide); }), "MAXOBJCODE ,ZMAXOBJCODE, kvr_parser*10178");
  EXPECT_EQ(context->line.length, 32767 - 10);
}

}  // namespace
}  // namespace kovra
