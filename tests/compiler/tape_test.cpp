/*
 * Checks the byte tape that compiled code is written to and read from. Puts append at length and
 * gets advance read_pos; the two move independently, so a test can write first and then read from
 * a chosen place. A saved position covers both. Tests near the end of the buffer set length by
 * hand instead of writing that many bytes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/compiler/rt_op_lenta.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::raised;

class TapeTest : public testing::Test {
 protected:
  std::unique_ptr<OpLenta> tape = std::make_unique<OpLenta>();
  std::unique_ptr<OpLenta> other = std::make_unique<OpLenta>();

  std::vector<uint8_t> bytes(const OpLenta& t) const { return {t.data, t.data + t.length}; }
};

TEST_F(TapeTest, OperandsAreLittleEndianAndReadBackInOrder) {
  rt_op_lenta_put_byte(*tape, 0xAB);
  rt_op_lenta_put_word(*tape, 0x1234);
  rt_op_lenta_put_dword(*tape, 0x89ABCDEF);
  rt_op_lenta_put_word(*tape, 0xFFFE);
  EXPECT_EQ(bytes(*tape), (std::vector<uint8_t>{0xAB, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0xFE, 0xFF}));

  // Skips the single byte 0xAB; word, dword and word then end at 1 + 2 + 4 + 2 = 9.
  tape->read_pos = 1;
  EXPECT_EQ(rt_op_lenta_get_word(*tape), 0x1234);
  EXPECT_EQ(rt_op_lenta_get_dword(*tape), 0x89ABCDEFu);
  EXPECT_EQ(rt_op_lenta_get_word(*tape), 0xFFFE);
  EXPECT_EQ(tape->read_pos, 9);
}

TEST_F(TapeTest, FullAtExactly32768BytesWithNothingWrittenPastIt) {
  struct Case {
    int32_t length;  // before the put
    int width;
    const char* error;
  };
  // A put fits if length plus width is at most 32768: a word at 32766 does, at 32767 it does not.
  const Case cases[] = {
      {32767, 1, "no error"}, {32768, 1, "MAXOBJCODE ,ZMAXOBJCODE, rt_op_lenta*32"},
      {32766, 2, "no error"}, {32767, 2, "MAXOBJCODE ,ZMAXOBJCODE, rt_op_lenta*44"},
      {32764, 4, "no error"}, {32765, 4, "MAXOBJCODE ,ZMAXOBJCODE, rt_op_lenta*56"},
  };
  for (const Case& c : cases) {
    rt_op_lenta_reset(*tape);
    tape->length = c.length;
    // A marker in the last byte: a word put at 32767 that stored its low byte before checking for
    // room would overwrite it.
    tape->data[kOpLentaSize - 1] = 0x5A;
    const std::string error = raised([&] {
      if (c.width == 1) rt_op_lenta_put_byte(*tape, 0xEE);
      if (c.width == 2) rt_op_lenta_put_word(*tape, 0xEEEE);
      if (c.width == 4) rt_op_lenta_put_dword(*tape, 0xEEEEEEEE);
    });
    EXPECT_EQ(error, c.error) << c.length << " + " << c.width;
    const bool fits = error == "no error";
    EXPECT_EQ(tape->length, fits ? 32768 : c.length) << c.length << " + " << c.width;
    EXPECT_EQ(tape->data[kOpLentaSize - 1], fits ? 0xEE : 0x5A) << c.length << " + " << c.width;
  }
}

TEST_F(TapeTest, AppendJoinsTapesUpTo32767Bytes) {
  rt_op_lenta_put_word(*tape, 0x0201);
  rt_op_lenta_put_byte(*other, 3);
  rt_op_lenta_put_byte(*other, 4);
  rt_op_lenta_append(*tape, *other);
  EXPECT_EQ(bytes(*tape), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(other->length, 2);

  tape->length = 32765;
  rt_op_lenta_append(*tape, *other);
  EXPECT_EQ(tape->length, 32767);
  // Append stops one byte earlier than the puts: 32766 + 2 = 32768 is refused here, though a word
  // put at 32766 fits.
  tape->length = 32766;
  EXPECT_EQ(raised([&] { rt_op_lenta_append(*tape, *other); }), "MAXOBJCODE ,ZMAXOBJCODE, rt_op_lenta*133");
  EXPECT_EQ(tape->length, 32766);
}

TEST_F(TapeTest, SavedPlaceComesBackAfterCodeIsAppendedAndRead) {
  rt_op_lenta_put_dword(*tape, 7);
  tape->read_pos = 2;
  const OpLentaPos saved = rt_op_lenta_save_pos(*tape);
  rt_op_lenta_put_word(*tape, 9);
  tape->read_pos = 4;
  EXPECT_EQ(rt_op_lenta_get_word(*tape), 9);

  // Going back to length 4 drops the word 9 from the tape, and reading resumes at 2, inside the
  // dword.
  rt_op_lenta_restore_pos(saved, *tape);
  EXPECT_EQ(tape->read_pos, 2);
  EXPECT_EQ(tape->length, 4);

  rt_op_lenta_reset(*tape);
  EXPECT_EQ(tape->read_pos, 0);
  EXPECT_EQ(tape->length, 0);
}

}  // namespace
}  // namespace kovra
