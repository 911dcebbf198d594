/*
 * Checks the lookups that turn error kinds and standard codes into text, and that a raiser fills
 * in the shared error state before its exception is thrown. The second test raises two errors in a
 * row, so it also shows that the later one overwrites the fields of the earlier.
 */
#include "engine/core/rt_error.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kovra {
namespace {

TEST(ErrorKinds, MnemonicsAndAnsiTexts) {
  const std::pair<int, const char*> names[] = {
      {1, "MAXSTRING"},  {2, "SYNTAX"},      {3, "ILLEGAL VALUE"},      {6, "DIVIDE"},
      {28, "INTERRUPT"}, {41, "SYNTAX INDEX LIMIT"}, {52, "INVALID BIT STRING"}, {57, "STRINGSTACK"},
      {60, "SSVN NAME"},
  };
  for (const auto& [kind, name] : names) EXPECT_STREQ(rt_error_kind_name(kind), name) << kind;
  for (int kind = 1; kind <= kErrorKindCount; ++kind) EXPECT_GT(std::strlen(rt_error_kind_name(kind)), 0u) << kind;
  EXPECT_STREQ(rt_error_kind_name(0), "");
  EXPECT_STREQ(rt_error_kind_name(61), "");
  EXPECT_EQ(rt_error_mnemonic(ek_illegal_value), "<ILLEGAL VALUE>");

  int with_text = 0;
  // The total guards the whole table: adding or dropping a text between codes 0 and 100 changes
  // the 46.
  for (int code = 0; code <= 100; ++code)
    if (rt_error_ansi_text(code)) ++with_text;
  EXPECT_EQ(with_text, 46);
  EXPECT_STREQ(rt_error_ansi_text(9), "Divide by zero.");
  EXPECT_EQ(rt_error_ansi_text(25), nullptr);
  EXPECT_STREQ(rt_error_ansi_text(60), "Unsupported SSVN name.");
}

TEST(ErrorKinds, RaisingRecordsTheErrorThenThrows) {
  const uint64_t before = rt_error_state().count;
  EXPECT_THROW(rt_raise_mcode(9, ek_divide, "rt_math", 376), mexception);
  EXPECT_EQ(rt_error_state().count, before + 1);
  EXPECT_EQ(rt_error_state().kind, ek_divide);
  EXPECT_EQ(rt_error_state().mcode, 9);
  EXPECT_EQ(rt_error_state().place, "rt_math*376");
  EXPECT_EQ(rt_error_state().ecode_item, ",M9,");

  try {
    rt_raise_kind(ek_ssvn_name, "kvr_ssvn", 12);
    ADD_FAILURE() << "no exception";
  } catch (const mexception& e) {
    EXPECT_EQ(e.kind, ek_ssvn_name);
  }
  EXPECT_EQ(rt_error_state().ecode_item, ",ZSSVN NAME,");
  // A kind raised without a standard code resets mcode to 0; otherwise the 9 of the previous error
  // would linger.
  EXPECT_EQ(rt_error_state().mcode, 0);
}

}  // namespace
}  // namespace kovra
